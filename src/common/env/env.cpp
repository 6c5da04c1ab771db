/*
 * Implements the host Env on top of the command machinery. Each command is built through the
 * installed constructor (MakeCommand) and run to its end with both streams captured; Outcome then
 * picks the error by a fixed precedence, and GetCommandReader hands back the captured standard
 * output beside it. ExecuteBash lives on the base class and calls the virtual GetCommandReader, so
 * an override of that one method serves both. All callers share one stateless envImpl, held in a
 * function-local static.
 */
#include "common/env/env.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <climits>

#include "common/env/text.h"
#include "common/exception/exception.h"
#include "common/runtime/util/format.h"
#include "common/runtime/util/process.h"

namespace common::env {
namespace {

using common::exception::MakeError;
using common::exception::MakeOsError;
namespace util = common::runtime::util;

struct Captured {
  std::string out;
  std::string err;
  Error runErr;
};

Captured Run(const std::string& name, const std::vector<std::string>& args) {
  Captured c;
  std::unique_ptr<Command> cmd = MakeCommand(name, args);
  // An installed constructor may return null; that becomes an error naming the program instead of
  // a call through a null pointer.
  if (!cmd) {
    c.runErr = util::Errorf("no command could be built for %s", {name});
    return c;
  }
  c.runErr = cmd->Run(c.out, c.err);
  return c;
}

// A run cut short at its deadline or output cap fails whatever it printed:
// its output is incomplete. Otherwise standard output wins over everything;
// standard error speaks only when standard output is silent; otherwise the
// run's own outcome stands.
Error Outcome(const Captured& c) {
  // For example, "echo word; exit 3" succeeds. Output of only " oops\n" on standard error with
  // exit 4 fails with " oops\n". A limit error beats both.
  if (IsCommandLimitError(c.runErr)) return c.runErr;
  if (!c.out.empty()) return nullptr;
  if (!c.err.empty()) return MakeError(c.err);
  return c.runErr;
}

// Entries of a directory, "." and ".." excluded; 0 when it cannot be listed.
int64_t CountEntries(const std::string& path) {
  DIR* dir = ::opendir(path.c_str());
  if (!dir) return 0;
  int64_t count = 0;
  while (const struct dirent* entry = ::readdir(dir)) {
    const char* n = entry->d_name;
    // Only "." and ".." are skipped, so hidden entries count: a directory holding sub, one and
    // .hidden gives 3.
    if (n[0] == '.' && (n[1] == '\0' || (n[1] == '.' && n[2] == '\0'))) continue;
    ++count;
  }
  ::closedir(dir);
  return count;
}

class envImpl : public Env {
 public:
  std::pair<Stream, Error> GetCommandReader(const std::string& name,
                                            const std::vector<std::string>& args) override {
    Captured c = Run(name, args);
    Error err = Outcome(c);
    return {common::io::NewStringReader(std::move(c.out)), err};
  }

  std::pair<Stream, Error> GetDirectoryFileCount(
      const std::string& pathTemplate,
      const std::vector<std::vector<std::string>>& columns) override {
    std::string text;
    if (columns.empty()) {
      text = util::Sprintf("%s ", {pathTemplate}) +
             util::Sprintf("%d\n", {static_cast<long long>(CountEntries(pathTemplate))});
      return {common::io::NewStringReader(std::move(text)), nullptr};
    }
    static const std::string kMissing;
    for (size_t i = 0; i < columns.front().size(); ++i) {
      std::vector<util::Arg> values;
      values.reserve(columns.size());
      for (const auto& column : columns) {
        // Columns are meant to be as long as the first; a shorter one gives
        // an empty value instead of a read past its end.
        values.emplace_back(i < column.size() ? column[i] : kMissing);
      }
      // Only here is the template used as a format; without columns it is printed literally, so a
      // "%s" in it stays as written.
      std::string path = util::Sprintf(pathTemplate, values);
      text += util::Sprintf("%s ", {path});
      for (const util::Arg& v : values) text += util::Sprintf("%s ", {v});
      text += util::Sprintf("%d\n", {static_cast<long long>(CountEntries(path))});
    }
    return {common::io::NewStringReader(std::move(text)), nullptr};
  }

  std::pair<std::string, Error> GetExeDir() override {
    const auto& args = util::CommandLine();
    // With no command line, "." stands for the invocation path, which gives the working directory.
    std::string dir = args.empty() ? std::string(".") : util::DirName(args[0]);
    // For example, "/opt/kelvane/../bin/./plugin" cleans to "/opt/bin"; a relative
    // "bin/sub/../plugin" is joined to the working directory first.
    if (!dir.empty() && dir[0] == '/') return {util::CleanPath(dir), nullptr};
    char cwd[PATH_MAX];
    if (!::getcwd(cwd, sizeof cwd)) {
      return {"", common::exception::New("EnvUnableToGetExeDirectory",
                                         MakeOsError("getwd", "", errno))};
    }
    return {util::CleanPath(std::string(cwd) + "/" + dir), nullptr};
  }

  std::pair<Stream, Error> GetFileReader(const std::string& path) override {
    int fd;
    // Retried because a signal handler installed without SA_RESTART can interrupt open with EINTR.
    do {
      fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) return {nullptr, MakeOsError("open", path, errno)};
    // The reader takes ownership of fd and closes it when the stream is closed.
    return {common::io::NewFdReader(fd, true), nullptr};
  }
};

}  // namespace

std::pair<std::string, Error> Env::ExecuteBash(const std::string& command) {
  auto [stream, err] = GetCommandReader("bash", {"-c", command});
  if (err) return {"", err};
  std::string out;
  if (stream) {
    // A read failure discards whatever was read.
    if (Error readErr = common::io::ReadAll(*stream, out)) return {"", readErr};
  }
  // Trimming happens only here; GetCommandReader keeps the text as captured.
  return {std::string(TrimSpace(out)), nullptr};
}

std::shared_ptr<Env> FactoryEnvImpl::GetEnv() {
  static const std::shared_ptr<Env> shared = std::make_shared<envImpl>();
  return shared;
}

std::shared_ptr<Env> GetEnv() { return FactoryEnvImpl().GetEnv(); }

}  // namespace common::env
