#include "common/io/run_bounds.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <limits>

namespace common::io {
namespace {

// Written before any handler is installed, read by the handler.
int gStopWrite = -1;
int gStopRead = -1;

void OnStopSignal(int sig) {
  const int saved = errno;
  const auto byte = static_cast<unsigned char>(sig);
  // A full socket (a storm of signals) drops the byte: one is enough.
  (void)::send(gStopWrite, &byte, 1, MSG_DONTWAIT | MSG_NOSIGNAL);
  errno = saved;
}

}  // namespace

Clock::time_point DeadlineAfter(Clock::time_point now, std::chrono::milliseconds timeout) {
  if (timeout.count() < 0) return now;
  const auto room =
      std::chrono::duration_cast<std::chrono::milliseconds>(Clock::time_point::max() - now);
  if (timeout >= room) return Clock::time_point::max();
  return now + timeout;
}

Clock::time_point DeadlineAfter(Clock::time_point now, std::chrono::seconds timeout) {
  using ms = std::chrono::milliseconds;
  if (timeout.count() > std::numeric_limits<ms::rep>::max() / 1000) return Clock::time_point::max();
  return DeadlineAfter(now, std::chrono::duration_cast<ms>(timeout));
}

int PollMillis(Clock::time_point deadline, Clock::time_point now) {
  if (deadline == Clock::time_point::max()) return -1;
  if (now >= deadline) return 0;
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - now).count();
  return left > INT_MAX ? INT_MAX : static_cast<int>(std::max<long long>(left, 1));
}

int StopSignal(int stopFd) {
  if (stopFd < 0) return 0;
  unsigned char byte = 0;
  for (;;) {
    const ssize_t n = ::recv(stopFd, &byte, 1, MSG_PEEK | MSG_DONTWAIT);
    if (n == 1) return byte;
    if (n < 0 && errno == EINTR) continue;
    return 0;
  }
}

std::string SignalName(int sig) {
  switch (sig) {
    case SIGTERM:
      return "SIGTERM";
    case SIGINT:
      return "SIGINT";
    case SIGHUP:
      return "SIGHUP";
    default:
      return "signal " + std::to_string(sig);
  }
}

exception::Error StopError(int stopFd) {
  const int sig = StopSignal(stopFd);
  if (sig == 0) return nullptr;
  return exception::MakeError("stopped by signal " + SignalName(sig));
}

exception::Error CatchStopSignals() {
  if (gStopRead >= 0) return nullptr;
  int fds[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0, fds) != 0) {
    return exception::MakeOsError("socketpair", "", errno);
  }
  gStopRead = fds[0];
  gStopWrite = fds[1];
  struct sigaction action;
  std::memset(&action, 0, sizeof action);
  action.sa_handler = OnStopSignal;
  sigfillset(&action.sa_mask);
  action.sa_flags = 0;  // no SA_RESTART: a blocked call returns EINTR
  for (int sig : {SIGTERM, SIGINT, SIGHUP}) {
    if (::sigaction(sig, &action, nullptr) != 0) {
      return exception::MakeOsError("sigaction", SignalName(sig), errno);
    }
  }
  return nullptr;
}

int ProcessStopFd() { return gStopRead; }

}  // namespace common::io
