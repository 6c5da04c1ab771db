#pragma once

#include <chrono>
#include <string>

#include "common/exception/error.h"

namespace common::io {

using Clock = std::chrono::steady_clock;

// What ends one run early: its deadline, and a stop descriptor that turns
// readable once the run is asked to stop. Every wait of the run (reading the
// request, a child command, writing the response) polls both, so none
// outlasts them.
struct RunBounds {
  Clock::time_point Deadline = Clock::time_point::max();  // max: none
  int StopFd = -1;                                        // -1: nothing to watch
};

// now + timeout on the steady clock, held at time_point::max() (no deadline)
// where the sum would not fit.
Clock::time_point DeadlineAfter(Clock::time_point now, std::chrono::milliseconds timeout);
Clock::time_point DeadlineAfter(Clock::time_point now, std::chrono::seconds timeout);

// How long one poll may wait for deadline: -1 (for ever) for no deadline, 0
// once it has passed, at least 1 ms before it (a fraction rounds up), and
// never more than poll takes.
int PollMillis(Clock::time_point deadline, Clock::time_point now);

// A stop descriptor is the read end of a local stream socket. The first byte
// waiting on it is the number of the signal that asked the run to stop; it is
// only looked at, never taken, so the descriptor stays readable for every
// later wait. Tests make their own with a socket pair.

// The signal waiting on stopFd, or 0 when none has arrived (or stopFd is -1).
int StopSignal(int stopFd);
// "stopped by signal SIGTERM" once a signal has arrived, else no error.
[[nodiscard]] exception::Error StopError(int stopFd);
// "SIGTERM", "SIGINT", "SIGHUP", else "signal N".
std::string SignalName(int sig);

// Catches SIGTERM, SIGINT and SIGHUP for the rest of the process. The handler
// does nothing but send the signal's number to the process's stop descriptor
// (async-signal-safe, never blocking), so the run winds down in order from
// wherever it waits: children killed and reaped, nothing recorded, an answer
// when none was started, exit status 0. Blocking calls outside those waits are
// interrupted (EINTR) instead of restarted. An error when the socket pair or
// a handler cannot be set up; signals then keep their default action.
[[nodiscard]] exception::Error CatchStopSignals();
// The process's stop descriptor; -1 before CatchStopSignals succeeded.
int ProcessStopFd();

}  // namespace common::io
