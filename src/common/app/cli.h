// Module common::app: the command-line frame (help, version, the Version
// record) and the fast path that hands plain positional arguments to the
// action. It does not settle the configuration and log paths (common::clar).
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "common/app/metadata.h"
#include "common/exception/error.h"
#include "common/io/stream.h"

namespace common::app {

// The default action: takes the positional arguments left after option
// parsing and returns an error.
using Action = std::function<Error(const std::vector<std::string>& args)>;

// Where the frame writes. close_out ends standard output after the version
// record.
struct Console {
  io::Writer* out;
  io::Writer* err;
  std::function<void()> close_out;
};

// Runs the command-line frame over argv (program path first): "-h"/"--help"
// and the "help"/"h" command print help on out; "-v"/"--version" print
// "<name> version <product version>"; the "Version" command (exact case,
// first positional only) writes the version record of md and closes out;
// anything else calls action with the positional arguments. A usage error is
// reported with the help text on err and returned; nothing here exits.
[[nodiscard]] Error Run(const Action& action, const std::vector<std::string>& argv,
                        const Metadata& md, const Console& console);

// True when argv (program path first) holds only arguments that the frame
// hands to the default action as they are: none starts with '-' and the
// first is no command name. args then receives them. Such a command line
// needs neither the frame nor the metadata, which keeps them off the start-up
// of every request.
bool PositionalsOnly(const std::vector<std::string>& argv, std::vector<std::string>& args);

// Run over the process's argument vector, metadata and standard streams; a
// command line of positionals only calls action directly.
[[nodiscard]] Error Create(const Action& action);

}  // namespace common::app
