#pragma once

#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "common/env/child_environment.h"
#include "common/exception/error.h"

namespace common::env {

using common::exception::Error;

// A child process ready to run.
class Command {
 public:
  virtual ~Command() = default;
  // Runs the command to its end with standard input from the null device,
  // capturing standard output and standard error separately. The error is
  // the start failure or the non-zero end; the captured texts are filled in
  // either case.
  virtual Error Run(std::string& stdoutText, std::string& stderrText) = 0;
};

// Builds the command for a program name (found through PATH) and its
// arguments. Both command-running operations of Env build through the one
// process-wide constructor; tests replace it while no command is starting.
using CommandConstructor = std::function<std::unique_ptr<Command>(
    const std::string& name, const std::vector<std::string>& args)>;

// The default constructor: a real child process with the process's
// children's environment (ProcessChildEnvironment).
std::unique_ptr<Command> NewProcessCommand(const std::string& name,
                                           const std::vector<std::string>& args);
// A real child process with the given environment; the program is still
// looked up through this process's own PATH.
std::unique_ptr<Command> NewProcessCommand(const std::string& name,
                                           const std::vector<std::string>& args,
                                           std::shared_ptr<const ChildEnvironment> env);

// Builds a command through the installed constructor.
std::unique_ptr<Command> MakeCommand(const std::string& name, const std::vector<std::string>& args);

// Installs ctor (null restores the default) and returns the one it replaces.
CommandConstructor SetCommandConstructor(CommandConstructor ctor);

// Restores the previous constructor when it leaves scope.
class ScopedCommandConstructor {
 public:
  explicit ScopedCommandConstructor(CommandConstructor ctor)
      : previous_(SetCommandConstructor(std::move(ctor))) {}
  ~ScopedCommandConstructor() { SetCommandConstructor(std::move(previous_)); }
  ScopedCommandConstructor(const ScopedCommandConstructor&) = delete;
  ScopedCommandConstructor& operator=(const ScopedCommandConstructor&) = delete;

 private:
  CommandConstructor previous_;
};

}  // namespace common::env
