#include "common/app/cli.h"

#include <unistd.h>

// The command-line library includes <iostream>, whose static initialiser
// would set up the standard streams and the C++ locale at every start of the
// process, although only the frame below (never a request) uses them. The
// header's guard is taken first and the stream objects are declared as it
// declares them; Run constructs the initialiser itself before the library
// can touch a stream.
#define _GLIBCXX_IOSTREAM 1  // NOLINT(bugprone-reserved-identifier): the guard, on purpose
#include <istream>
#include <ostream>
namespace std {
extern istream cin;
extern ostream cout;
extern ostream cerr;
extern ostream clog;
}  // namespace std

#include <CLI/CLI.hpp>

#include "common/exception/exception.h"
#include "common/runtime/util/process.h"

namespace common::app {
namespace {

using exception::MakeError;

}  // namespace

Error Run(const Action& action, const std::vector<std::string>& argv, const Metadata& md,
          const Console& console) {
  const std::ios_base::Init streams;
  const StringFileInfo& info = md.StringFileInfo;
  CLI::App app(info.Description, info.Filename);
  app.footer("COPYRIGHT:\n   " + info.Copyright + "\n\nCOMPILED:\n   " +
             runtime::util::FormatRFC3339Nano(md.CompiledOn));
  app.set_help_flag("-h,--help", "show help");
  app.set_version_flag("-v,--version", info.Filename + " version " + info.ProductVersion,
                       "print the version");
  // A command name counts only as the first positional argument:
  // "cfg.json Version" takes both words as arguments.
  app.positionals_at_end(true);
  app.require_subcommand(0, 1);

  std::vector<std::string> args;
  app.add_option("args", args, "configuration file path, log file path");

  CLI::App* version = app.add_subcommand("Version", "Binary Version Information");
  version->group(info.ProductName);
  version->allow_extras();
  CLI::App* help = app.add_subcommand("help", "Shows a list of commands or help for one command");
  help->alias("h");
  help->allow_extras();

  // The frame's own text, never that of a selected subcommand.
  auto help_text = [&] {
    return app.get_formatter()->make_help(&app, app.get_name(), CLI::AppFormatMode::Normal);
  };

  try {
    std::vector<const char*> ptrs;
    ptrs.reserve(argv.size() + 1);
    for (const auto& a : argv) ptrs.push_back(a.c_str());
    if (ptrs.empty()) ptrs.push_back(info.Filename.c_str());
    app.parse(static_cast<int>(ptrs.size()), ptrs.data());
  } catch (const CLI::CallForVersion& e) {
    return console.out->Write(std::string(e.what()) + "\n");
  } catch (const CLI::CallForHelp&) {
    return console.out->Write(help_text());
  } catch (const CLI::ParseError& e) {
    // The usage error is returned; its note on standard error is a courtesy.
    (void)console.err->Write(std::string("Incorrect Usage: ") + e.what() + "\n\n" + help_text());
    return MakeError(e.what());
  }

  if (help->parsed()) return console.out->Write(help_text());
  if (version->parsed()) {
    Error err = WriteVersionOf(VersionOf(md), *console.out);
    if (console.close_out) console.close_out();
    return err;
  }
  return action(args);
}

bool PositionalsOnly(const std::vector<std::string>& argv, std::vector<std::string>& args) {
  if (argv.empty()) return false;
  for (size_t i = 1; i < argv.size(); ++i) {
    if (argv[i].empty() || argv[i][0] == '-') return false;
  }
  if (argv.size() > 1) {
    const std::string& first = argv[1];
    if (first == "Version" || first == "help" || first == "h") return false;
  }
  args.assign(argv.begin() + 1, argv.end());
  return true;
}

Error Create(const Action& action) {
  const std::vector<std::string>& argv = runtime::util::CommandLine();
  if (std::vector<std::string> args; PositionalsOnly(argv, args)) return action(args);
  auto [md, ignored] = GetMetadata();  // the frame is set up from whatever decoded
  (void)ignored;
  auto out = io::NewFdWriter(STDOUT_FILENO, false);
  auto err = io::NewFdWriter(STDERR_FILENO, false);
  Console console{out.get(), err.get(), [] { ::close(STDOUT_FILENO); }};
  return Run(action, argv, md, console);
}

}  // namespace common::app
