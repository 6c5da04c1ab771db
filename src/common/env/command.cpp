#include "common/env/command.h"

#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstring>

// g++ and clang name AddressSanitizer builds differently.
#if defined(__SANITIZE_ADDRESS__)
#define KELVANE_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define KELVANE_ASAN 1
#endif
#endif
#if defined(KELVANE_ASAN)
#include <sanitizer/asan_interface.h>
#endif

#include "common/io/fd.h"
#include "common/io/run_bounds.h"
#include "common/runtime/util/format.h"

namespace common::env {

Error ReapWithin(pid_t pid, int pidfd, std::chrono::milliseconds grace, int* status) {
  const auto deadline = std::chrono::steady_clock::now() + grace;
  for (;;) {
    const pid_t got = ::waitpid(pid, status, WNOHANG);
    if (got == pid) return nullptr;
    if (got < 0 && errno != EINTR) return common::exception::MakeOsError("wait", "", errno);
    const auto left =
        std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now())
            .count();
    if (left <= 0) {
      return common::runtime::util::Errorf(
          "wait: process %d has not ended %d ms after it was due to",
          {static_cast<long long>(pid), static_cast<long long>(grace.count())});
    }
    // A pidfd turns readable when the process ends; without one, look again
    // every 50 ms.
    struct pollfd ready = {pidfd, POLLIN, 0};
    ::poll(&ready, pidfd >= 0 ? 1 : 0,
           static_cast<int>(std::min<int64_t>(left, pidfd >= 0 ? INT_MAX : 50)));
  }
}

namespace {

using common::exception::MakeOsError;
using common::runtime::util::Errorf;
using common::runtime::util::Sprintf;

using common::io::Fd;
using Clock = std::chrono::steady_clock;

std::atomic<int64_t> gTimeoutSeconds{kDefaultCommandTimeoutSeconds};
std::atomic<size_t> gMaxOutputBytes{kDefaultMaxOutputBytes};
std::atomic<Clock::rep> gRunDeadline{Clock::time_point::max().time_since_epoch().count()};
std::atomic<int> gStopFd{-1};

// Without a pidfd the end of the child is noticed by looking every so often.
constexpr int kExitCheckMillis = 50;

// The command line as a reader would type it, for messages:
// bash -c 'who -b'.
std::string CommandText(const std::string& name, const std::vector<std::string>& args) {
  std::string text = name;
  for (const std::string& arg : args) {
    text += ' ';
    bool plain = !arg.empty() && arg.find_first_not_of(
                                     "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz"
                                     "0123456789_-./:=@%+,") == std::string::npos;
    if (plain) {
      text += arg;
      continue;
    }
    text += '\'';
    for (char c : arg) {
      if (c == '\'') {
        text += "'\\''";
      } else {
        text += c;
      }
    }
    text += '\'';
  }
  return text;
}

std::string SizeText(size_t bytes) {
  constexpr size_t kMiB = size_t{1} << 20;
  if (bytes % kMiB == 0) return Sprintf("%d MiB", {static_cast<unsigned long long>(bytes / kMiB)});
  return Sprintf("%d bytes", {static_cast<unsigned long long>(bytes)});
}

// A pipe whose two ends are close-on-exec, so no other child inherits them,
// and above the standard descriptors, so the child's redirections onto 0..2
// never overwrite a pipe end that a later redirection still needs (the
// standard streams of this process may be closed). Our read end does not
// block: once the child has ended, what is left is taken without waiting for
// a grandchild that may still hold the write end.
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
  int flags = ::fcntl(readEnd.get(), F_GETFL);
  if (flags < 0 || ::fcntl(readEnd.get(), F_SETFL, flags | O_NONBLOCK) != 0) {
    return MakeOsError("fcntl", "", errno);
  }
  return nullptr;
}

// What the child needs, in memory it shares with the parent until exec.
struct ChildSetup {
  const char* file;
  char* const* argv;
  char* const* envp;
  const char* searchPath;  // the children's PATH, not this process's
  int outFd;
  int errFd;
  pid_t parent;
  int error;  // errno of the step that failed, written by the child
};

// execvp's search, made through the children's own PATH: the C library's
// would read this process's PATH, where an empty value or entry means the
// working directory. Returns only when nothing could be run, errno telling
// why.
__attribute__((no_sanitize_address)) void ExecSearch(const ChildSetup& setup) {
  if (std::strchr(setup.file, '/') != nullptr) {
    ::execve(setup.file, setup.argv, setup.envp);
    return;
  }
  char candidate[PATH_MAX];
  const size_t fileLen = std::strlen(setup.file);
  bool denied = false;
  for (const char* dir = setup.searchPath;;) {
    const char* end = ::strchrnul(dir, ':');
    const size_t dirLen = static_cast<size_t>(end - dir);
    if (dirLen + fileLen + 2 <= sizeof candidate) {
      std::memcpy(candidate, dir, dirLen);
      candidate[dirLen] = '/';
      std::memcpy(candidate + dirLen + 1, setup.file, fileLen + 1);
      ::execve(candidate, setup.argv, setup.envp);
      // As execvp: a missing or unusable entry moves on, anything else
      // (the program exists but cannot run) ends the search.
      if (errno == EACCES) {
        denied = true;
      } else if (errno != ENOENT && errno != ENOTDIR && errno != ESTALE && errno != ENODEV &&
                 errno != ETIMEDOUT) {
        return;
      }
    }
    if (*end == '\0') break;
    dir = end + 1;
  }
  errno = denied ? EACCES : ENOENT;
}

// The child between clone and exec. It runs on its own stack in this
// process's memory while the calling thread waits (CLONE_VFORK), so it
// calls only async-signal-safe functions and writes nothing but setup.error.
// Not instrumented: shadow memory poisoned on the borrowed stack would
// outlive it.
__attribute__((no_sanitize_address)) int ChildMain(void* arg) {
  ChildSetup& setup = *static_cast<ChildSetup*>(arg);
  // Signals are all blocked (the parent blocked them before clone). A
  // handler left in place could run on the parent's data between the
  // unblocking and exec, so every handled signal goes back to its default;
  // SIGPIPE does too, whatever this process did with it.
  struct sigaction dfl;
  std::memset(&dfl, 0, sizeof dfl);
  dfl.sa_handler = SIG_DFL;
  for (int sig = 1; sig < NSIG; ++sig) {
    struct sigaction current;
    if (::sigaction(sig, nullptr, &current) != 0) continue;
    bool handled = current.sa_handler != SIG_DFL && current.sa_handler != SIG_IGN;
    if (handled || sig == SIGPIPE) ::sigaction(sig, &dfl, nullptr);
  }
  // The child dies with this process, even by SIGKILL. If the parent died
  // before the request took hold, no one is left to wait for the child.
  if (::prctl(PR_SET_PDEATHSIG, static_cast<unsigned long>(SIGKILL)) != 0) goto failed;
  if (::getppid() != setup.parent) ::_exit(127);
  // Its own process group, so a deadline or an overflow kills whatever it
  // started as well.
  if (::setpgid(0, 0) != 0) goto failed;
  {
    int null = ::open("/dev/null", O_RDONLY);
    if (null < 0) goto failed;
    if (null != 0) {
      if (::dup2(null, 0) < 0) goto failed;
      ::close(null);
    }
  }
  if (::dup2(setup.outFd, 1) < 0 || ::dup2(setup.errFd, 2) < 0) goto failed;
  {
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
  }
  ExecSearch(setup);
failed:
  setup.error = errno != 0 ? errno : ENOEXEC;
  ::_exit(127);
}

// Starts the child and returns 0, or the errno of the failed step (the child
// is then already reaped).
//
// posix_spawn cannot ask for a parent-death signal, so the child is made the
// way posix_spawn makes it: clone with CLONE_VM | CLONE_VFORK onto a stack of
// its own. No memory is copied, the calling thread sleeps until exec (or the
// child's failure) and the child can hand back its errno in shared memory.
int Spawn(const char* file, char* const* argv, char* const* envp, const char* searchPath, int outFd,
          int errFd, size_t argc, pid_t& pid) {
  // Room for exec's search through PATH, which builds each candidate path
  // and, for a script without #!, a new argument vector on the stack.
  const size_t page = static_cast<size_t>(::sysconf(_SC_PAGESIZE));
  const size_t stackSize =
      ((size_t{256} << 10) + (argc + 4) * sizeof(char*) + page - 1) / page * page;
  void* stack = ::mmap(nullptr, stackSize, PROT_READ | PROT_WRITE,
                       MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK | MAP_NORESERVE, -1, 0);
  if (stack == MAP_FAILED) return errno;

  ChildSetup setup{file, argv, envp, searchPath, outFd, errFd, ::getpid(), 0};
  // While the child shares this thread's memory no handler may run in it;
  // it starts with every signal blocked and clears the mask just before exec.
  sigset_t all, previous;
  sigfillset(&all);
  ::pthread_sigmask(SIG_SETMASK, &all, &previous);
  pid = ::clone(ChildMain, static_cast<char*>(stack) + stackSize, CLONE_VM | CLONE_VFORK | SIGCHLD,
                &setup);
  int cloneErr = errno;
  ::pthread_sigmask(SIG_SETMASK, &previous, nullptr);
#if defined(KELVANE_ASAN)
  __asan_unpoison_memory_region(stack, stackSize);
#endif
  ::munmap(stack, stackSize);

  if (pid < 0) return cloneErr;
  if (setup.error != 0) {
    // With CLONE_VFORK the parent resumes only once the child has exec'd or
    // exited; a set error means it exited, so this reaps at once.
    int ignored = 0;
    (void)ReapWithin(pid, -1, kReapGrace, &ignored);  // the start error is the one to report
    return setup.error;
  }
  return 0;
}

// The child's end as the run's error: none for exit status 0.
Error Wait(pid_t pid, int pidfd) {
  int status = 0;
  if (Error err = ReapWithin(pid, pidfd, kReapGrace, &status)) return err;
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

// Whether the child has ended, without reaping it: its pid (and so its
// process group) stays reserved until Wait.
bool Ended(pid_t pid) {
  siginfo_t info;
  std::memset(&info, 0, sizeof info);
  if (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) != 0) {
    return errno != EINTR;  // ECHILD: nothing left to wait for
  }
  return info.si_pid != 0;
}

// Why reading stopped; kNone: it has not.
enum class Stop { kNone, kEnded, kDeadline, kOverflow, kFailed, kStopped };

// Reads the child's two pipes until the child ends, the deadline passes,
// the output outgrows its cap, the stop descriptor turns readable, or
// reading fails (then failure holds the error).
class Capture {
 public:
  Capture(Fd& outRead, Fd& errRead, std::string& out, std::string& err, size_t cap)
      : pipes_{&outRead, &errRead}, sinks_{&out, &err}, cap_(cap) {}

  Stop Until(pid_t pid, int pidfd, Clock::time_point deadline, int stopFd, Error& failure) {
    constexpr int kPidSlot = -1;
    constexpr int kStopSlot = -2;
    for (;;) {
      struct pollfd fds[4];
      int slot[4];
      nfds_t n = 0;
      for (int i = 0; i < 2; ++i) {
        if (pipes_[i]->get() < 0) continue;
        fds[n] = {pipes_[i]->get(), POLLIN, 0};
        slot[n++] = i;
      }
      if (pidfd >= 0) {
        fds[n] = {pidfd, POLLIN, 0};
        slot[n++] = kPidSlot;
      }
      if (stopFd >= 0) {
        fds[n] = {stopFd, POLLIN, 0};
        slot[n++] = kStopSlot;
      }
      auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
      if (left <= 0) return Stop::kDeadline;
      int timeout = static_cast<int>(std::min<int64_t>(left, INT_MAX));
      if (pidfd < 0) timeout = std::min(timeout, kExitCheckMillis);
      int ready = ::poll(fds, n, timeout);
      if (ready < 0) {
        if (errno == EINTR) continue;
        failure = MakeOsError("poll", "", errno);
        return Stop::kFailed;
      }
      bool ended = false;
      for (nfds_t k = 0; k < n; ++k) {
        if (fds[k].revents == 0) continue;
        if (slot[k] == kStopSlot) return Stop::kStopped;
        if (slot[k] == kPidSlot) {
          ended = true;
          continue;
        }
        Stop stop = ReadOnce(slot[k], failure);
        if (stop != Stop::kNone) return stop;
      }
      if (pidfd < 0) ended = Ended(pid);
      if (ended) return Stop::kEnded;
    }
  }

  // Takes what the pipes already hold, without waiting for more.
  Stop Rest(Error& failure) {
    for (int i = 0; i < 2; ++i) {
      while (pipes_[i]->get() >= 0) {
        size_t before = sinks_[i]->size();
        Stop stop = ReadOnce(i, failure);
        if (stop != Stop::kNone) return stop;
        if (sinks_[i]->size() == before) break;  // empty for now, or closed
      }
    }
    return Stop::kEnded;
  }

 private:
  // One read from pipe i: data, end of file (the pipe is then closed) or
  // nothing yet all give kNone.
  Stop ReadOnce(int i, Error& failure) {
    char buf[16384];
    ssize_t got = ::read(pipes_[i]->get(), buf, sizeof buf);
    if (got > 0) {
      size_t room = cap_ - (sinks_[0]->size() + sinks_[1]->size());
      size_t take = std::min(room, static_cast<size_t>(got));
      sinks_[i]->append(buf, take);
      return take < static_cast<size_t>(got) ? Stop::kOverflow : Stop::kNone;
    }
    if (got < 0 && (errno == EINTR || errno == EAGAIN)) return Stop::kNone;
    int saved = errno;
    pipes_[i]->reset();
    if (got < 0) {
      failure = MakeOsError("read", "", saved);
      return Stop::kFailed;
    }
    return Stop::kNone;
  }

  Fd* pipes_[2];
  std::string* sinks_[2];
  size_t cap_;
};

class ProcessCommand : public Command {
 public:
  ProcessCommand(std::string name, std::vector<std::string> args,
                 std::shared_ptr<const ChildEnvironment> env)
      : name_(std::move(name)), args_(std::move(args)), env_(std::move(env)) {}

  Error Run(std::string& out, std::string& err) override {
    out.clear();
    err.clear();
    const CommandLimits limits = GetCommandLimits();
    // A run that is stopping or out of time starts nothing more.
    if (Error stop = common::io::StopError(limits.StopFd)) {
      return std::make_shared<CommandLimitError>(
          Sprintf("%s not started: %s", {CommandText(name_, args_), stop->Message()}));
    }
    const Clock::time_point now = Clock::now();
    const CommandEnd end = CommandDeadline(limits, now);
    if (end.At <= now) {
      return std::make_shared<CommandLimitError>(
          Sprintf("%s not started: the run's deadline has passed", {CommandText(name_, args_)}));
    }

    Fd outRead, outWrite, errRead, errWrite;
    if (Error e = MakePipe(outRead, outWrite)) return e;
    if (Error e = MakePipe(errRead, errWrite)) return e;

    std::vector<char*> argv;
    argv.reserve(args_.size() + 2);
    argv.push_back(name_.data());
    for (std::string& a : args_) argv.push_back(a.data());
    argv.push_back(nullptr);

    pid_t pid = -1;
    int rc = Spawn(name_.c_str(), argv.data(), env_->Envp(), env_->SearchPath(), outWrite.get(),
                   errWrite.get(), argv.size(), pid);
    // Only the child keeps the write ends; without closing ours the reads
    // below would never see the end of the output.
    outWrite.reset();
    errWrite.reset();
    if (rc != 0) return MakeOsError("fork/exec", name_, rc);

    // A pidfd turns readable when the child ends, so the loop wakes for that
    // as for output. Kernels before 5.3 have none: then the loop looks every
    // kExitCheckMillis. The system call is made directly: the C library's
    // wrapper is missing from older releases, and some headers that declare
    // it lack C linkage for C++.
    Fd pidfd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));

    Error failure;
    Capture capture(outRead, errRead, out, err, limits.MaxOutputBytes);
    Stop stop = capture.Until(pid, pidfd.get(), end.At, limits.StopFd, failure);
    // Whatever the child left behind in its group (a grandchild holding the
    // pipes, say) goes now. The child itself is not reaped yet, so the group
    // cannot have been taken over by an unrelated process.
    ::kill(-pid, SIGKILL);
    if (stop == Stop::kEnded) stop = capture.Rest(failure);
    outRead.reset();
    errRead.reset();
    Error waitErr = Wait(pid, pidfd.get());

    switch (stop) {
      case Stop::kDeadline:
        if (end.ByRun) {
          return std::make_shared<CommandLimitError>(
              Sprintf("%s timed out at the run's deadline", {CommandText(name_, args_)}));
        }
        return std::make_shared<CommandLimitError>(
            Sprintf("%s timed out after %d s",
                    {CommandText(name_, args_), static_cast<long long>(limits.TimeoutSeconds)}));
      case Stop::kStopped:
        return std::make_shared<CommandLimitError>(
            Sprintf("%s %s", {CommandText(name_, args_),
                              common::exception::MessageOf(common::io::StopError(limits.StopFd))}));
      case Stop::kOverflow:
        return std::make_shared<CommandLimitError>(Sprintf(
            "%s output exceeded %s", {CommandText(name_, args_), SizeText(limits.MaxOutputBytes)}));
      case Stop::kFailed:
        return failure;
      case Stop::kNone:
      case Stop::kEnded:
        break;
    }
    return waitErr;
  }

 private:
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

void SetCommandLimits(const CommandLimits& limits) {
  int64_t seconds = limits.TimeoutSeconds < 1
                        ? kDefaultCommandTimeoutSeconds
                        : std::min(limits.TimeoutSeconds, kMaxCommandTimeoutSeconds);
  gTimeoutSeconds.store(seconds, std::memory_order_relaxed);
  gMaxOutputBytes.store(limits.MaxOutputBytes == 0 ? kDefaultMaxOutputBytes : limits.MaxOutputBytes,
                        std::memory_order_relaxed);
  gRunDeadline.store(limits.RunDeadline.time_since_epoch().count(), std::memory_order_relaxed);
  gStopFd.store(limits.StopFd, std::memory_order_relaxed);
}

CommandLimits GetCommandLimits() {
  CommandLimits limits;
  limits.TimeoutSeconds = gTimeoutSeconds.load(std::memory_order_relaxed);
  limits.MaxOutputBytes = gMaxOutputBytes.load(std::memory_order_relaxed);
  limits.RunDeadline =
      Clock::time_point(Clock::duration(gRunDeadline.load(std::memory_order_relaxed)));
  limits.StopFd = gStopFd.load(std::memory_order_relaxed);
  return limits;
}

CommandEnd CommandDeadline(const CommandLimits& limits, Clock::time_point now) {
  const int64_t seconds =
      limits.TimeoutSeconds < 1 ? kDefaultCommandTimeoutSeconds : limits.TimeoutSeconds;
  const Clock::time_point own = common::io::DeadlineAfter(
      now, std::chrono::seconds(std::min(seconds, kMaxCommandTimeoutSeconds)));
  if (limits.RunDeadline < own) return CommandEnd{limits.RunDeadline, true};
  return CommandEnd{own, false};
}

bool IsCommandLimitError(const Error& err) {
  return dynamic_cast<const CommandLimitError*>(err.get()) != nullptr;
}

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
