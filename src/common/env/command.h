#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "common/env/child_environment.h"
#include "common/exception/error.h"

namespace common::env {

using common::exception::Error;

inline constexpr int64_t kDefaultCommandTimeoutSeconds = 10;
// Longer deadlines are cut to this; it keeps the deadline arithmetic exact.
inline constexpr int64_t kMaxCommandTimeoutSeconds = int64_t{366} * 24 * 3600;
inline constexpr size_t kDefaultMaxOutputBytes = size_t{4} << 20;

// The bounds of every child command. One process-wide record: start-up sets
// it from the configuration before the first command runs.
struct CommandLimits {
  // Counted from the start of each run. At the deadline the child's whole
  // process group is killed and the run fails. Values below 1 mean
  // kDefaultCommandTimeoutSeconds.
  int64_t TimeoutSeconds = kDefaultCommandTimeoutSeconds;
  // The most that is kept of standard output and standard error together;
  // one cap for both bounds the memory of a run by one figure. Past it the
  // group is killed and the run fails. 0 means kDefaultMaxOutputBytes.
  size_t MaxOutputBytes = kDefaultMaxOutputBytes;
  // The end of the whole run (steady clock): a command gets the lesser of
  // its own deadline and what is left of the run's, and none starts once the
  // run's deadline has passed. time_point::max() means no such end.
  std::chrono::steady_clock::time_point RunDeadline = std::chrono::steady_clock::time_point::max();
  // The run's stop descriptor (common/io/run_bounds.h), -1 for none. Once it
  // is readable no command starts, and a running one has its process group
  // killed at once; the run fails with the stop's reason.
  int StopFd = -1;
};

// When a command that starts at now must end under limits: its own
// TimeoutSeconds from now (the default below 1), or the run's deadline when
// that comes first (byRun is then set).
struct CommandEnd {
  std::chrono::steady_clock::time_point At;
  bool ByRun = false;
};
CommandEnd CommandDeadline(const CommandLimits& limits, std::chrono::steady_clock::time_point now);

void SetCommandLimits(const CommandLimits& limits);
CommandLimits GetCommandLimits();

// The failure of a run that this process cut short: the deadline passed or
// the output outgrew its cap. What was captured is incomplete, so unlike an
// exit status it never gives way to the captured output.
class CommandLimitError : public common::exception::ErrorBase {
 public:
  explicit CommandLimitError(std::string message) : message_(std::move(message)) {}
  std::string Message() const override { return message_; }

 private:
  std::string message_;
};

bool IsCommandLimitError(const Error& err);

// A child is reaped only once it has ended or its process group was sent
// SIGKILL, so it is normally gone at once. One held in an uninterruptible
// sleep (a hung network file system) cannot die before it wakes; it is not
// waited for longer than this: it ends when it wakes, and once this process
// has ended the system reaps it.
inline constexpr std::chrono::milliseconds kReapGrace{5000};

// Reaps pid, storing its wait status, and waits at most grace for it to end;
// pidfd, unless -1, is the process's pidfd, which wakes the wait as soon as
// the process ends. An error when it has not ended by then or waitpid fails.
[[nodiscard]] Error ReapWithin(pid_t pid, int pidfd, std::chrono::milliseconds grace, int* status);

// A child process ready to run.
class Command {
 public:
  virtual ~Command() = default;
  // Runs the command to its end with standard input from the null device,
  // capturing standard output and standard error separately. The error is
  // the start failure, the non-zero end or a CommandLimitError; the captured
  // texts are filled in every case.
  [[nodiscard]] virtual Error Run(std::string& stdoutText, std::string& stderrText) = 0;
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
