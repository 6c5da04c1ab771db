#include "common/env/command.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "common/io/fd.h"
#include "common/runtime/util/format.h"

namespace common::env {
namespace {

using common::exception::MakeError;
using common::exception::MakeOsError;
using common::runtime::util::Errorf;

using common::io::Fd;

// A pipe whose two ends are close-on-exec, so no other child inherits them,
// and above the standard descriptors, so the child's redirections onto 0..2
// never overwrite a pipe end that a later redirection still needs (the
// standard streams of this process may be closed).
Error MakePipe(Fd& readEnd, Fd& writeEnd) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return MakeOsError("pipe", "", errno);
  for (int& fd : fds) {
    if (fd > 2) continue;
    int high = ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
    int saved = errno;
    ::close(fd);
    if (high < 0) {
      for (int other : fds) {
        if (other != fd && other >= 0) ::close(other);
      }
      return MakeOsError("fcntl", "", saved);
    }
    fd = high;
  }
  readEnd.reset(fds[0]);
  writeEnd.reset(fds[1]);
  return nullptr;
}

// Reads both pipes until each reaches its end. Polling both keeps a child
// that fills one pipe while we wait on the other from blocking forever.
Error Drain(Fd& outRead, Fd& errRead, std::string& out, std::string& err) {
  struct pollfd fds[2] = {{outRead.get(), POLLIN, 0}, {errRead.get(), POLLIN, 0}};
  std::string* sinks[2] = {&out, &err};
  Fd* owners[2] = {&outRead, &errRead};
  int open = 2;
  char buf[16384];
  while (open > 0) {
    int ready = ::poll(fds, 2, -1);
    if (ready < 0) {
      if (errno == EINTR) continue;
      return MakeOsError("poll", "", errno);
    }
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      ssize_t n = ::read(fds[i].fd, buf, sizeof buf);
      if (n > 0) {
        sinks[i]->append(buf, static_cast<size_t>(n));
        continue;
      }
      if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
      int saved = errno;
      owners[i]->reset();
      fds[i].fd = -1;
      --open;
      if (n < 0) return MakeOsError("read", "", saved);
    }
  }
  return nullptr;
}

// Waits for the child, retrying on interruption, so it never stays a zombie.
Error Wait(pid_t pid) {
  int status = 0;
  for (;;) {
    if (::waitpid(pid, &status, 0) >= 0) break;
    if (errno != EINTR) return MakeOsError("wait", "", errno);
  }
  if (WIFEXITED(status)) {
    int code = WEXITSTATUS(status);
    return code == 0 ? nullptr : Errorf("exit status %d", {code});
  }
  if (WIFSIGNALED(status)) {
    // sigdescr_np, unlike strsignal, shares no buffer between threads.
    const char* name = ::sigdescr_np(WTERMSIG(status));
    return Errorf("signal: %s", {name ? name : "unknown"});
  }
  return Errorf("wait status %d", {status});
}

class ProcessCommand : public Command {
 public:
  ProcessCommand(std::string name, std::vector<std::string> args,
                 std::shared_ptr<const ChildEnvironment> env)
      : name_(std::move(name)), args_(std::move(args)), env_(std::move(env)) {}

  Error Run(std::string& out, std::string& err) override {
    out.clear();
    err.clear();
    Fd outRead, outWrite, errRead, errWrite;
    if (Error e = MakePipe(outRead, outWrite)) return e;
    if (Error e = MakePipe(errRead, errWrite)) return e;

    pid_t pid = -1;
    int rc = Spawn(outWrite.get(), errWrite.get(), pid);
    // Only the child keeps the write ends; without closing ours the reads
    // below would never see the end of the output.
    outWrite.reset();
    errWrite.reset();
    if (rc != 0) return MakeOsError("fork/exec", name_, rc);

    Error drainErr = Drain(outRead, errRead, out, err);
    // A drain failure closes our read ends, so a child still writing ends by
    // SIGPIPE rather than blocking, and the wait below always returns.
    outRead.reset();
    errRead.reset();
    Error waitErr = Wait(pid);
    return drainErr ? drainErr : waitErr;
  }

 private:
  int Spawn(int outFd, int errFd, pid_t& pid) {
    std::vector<char*> argv;
    argv.reserve(args_.size() + 2);
    argv.push_back(name_.data());
    for (std::string& a : args_) argv.push_back(a.data());
    argv.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    if (int rc = posix_spawn_file_actions_init(&actions)) return rc;
    posix_spawnattr_t attr;
    if (int rc = posix_spawnattr_init(&attr)) {
      posix_spawn_file_actions_destroy(&actions);
      return rc;
    }
    int rc = posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    if (rc == 0) rc = posix_spawn_file_actions_adddup2(&actions, outFd, 1);
    if (rc == 0) rc = posix_spawn_file_actions_adddup2(&actions, errFd, 2);
    // The child starts with no blocked signals and SIGPIPE at its default,
    // whatever this process has set for itself.
    sigset_t none, defaults;
    sigemptyset(&none);
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGPIPE);
    if (rc == 0) rc = posix_spawnattr_setsigmask(&attr, &none);
    if (rc == 0) rc = posix_spawnattr_setsigdefault(&attr, &defaults);
    if (rc == 0)
      rc = posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    if (rc == 0) rc = posix_spawnp(&pid, name_.c_str(), &actions, &attr, argv.data(), env_->Envp());
    posix_spawnattr_destroy(&attr);
    posix_spawn_file_actions_destroy(&actions);
    return rc;
  }

  std::string name_;
  std::vector<std::string> args_;
  std::shared_ptr<const ChildEnvironment> env_;
};

std::unique_ptr<Command> NewDefaultProcessCommand(const std::string& name,
                                                  const std::vector<std::string>& args) {
  return NewProcessCommand(name, args);
}

CommandConstructor& Installed() {
  static CommandConstructor ctor = NewDefaultProcessCommand;
  return ctor;
}

}  // namespace

std::unique_ptr<Command> NewProcessCommand(const std::string& name,
                                           const std::vector<std::string>& args) {
  return std::make_unique<ProcessCommand>(name, args, ProcessChildEnvironment());
}

std::unique_ptr<Command> NewProcessCommand(const std::string& name,
                                           const std::vector<std::string>& args,
                                           std::shared_ptr<const ChildEnvironment> env) {
  return std::make_unique<ProcessCommand>(name, args, std::move(env));
}

std::unique_ptr<Command> MakeCommand(const std::string& name,
                                     const std::vector<std::string>& args) {
  return Installed()(name, args);
}

CommandConstructor SetCommandConstructor(CommandConstructor ctor) {
  CommandConstructor previous = std::move(Installed());
  Installed() = ctor ? std::move(ctor) : CommandConstructor(NewDefaultProcessCommand);
  return previous;
}

}  // namespace common::env
