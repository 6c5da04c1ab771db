#include "common/io/run_bounds.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <csignal>
#include <limits>

#include "common/io/fd.h"

namespace common::io {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

TEST(RunBoundsTest, DeadlinesAndWaits) {
  const Clock::time_point now = Clock::now();
  EXPECT_EQ(DeadlineAfter(now, seconds(30)), now + seconds(30));
  EXPECT_EQ(DeadlineAfter(now, milliseconds(-5)), now);
  EXPECT_EQ(DeadlineAfter(now, seconds(std::numeric_limits<int64_t>::max())),
            Clock::time_point::max());
  EXPECT_EQ(DeadlineAfter(now, milliseconds::max()), Clock::time_point::max());

  struct Case {
    const char* name;
    Clock::time_point deadline;
    int want;
  } cases[] = {
      {"no deadline waits for ever", Clock::time_point::max(), -1},
      {"passed", now - milliseconds(1), 0},
      {"reached", now, 0},
      {"a fraction of a millisecond rounds up", now + std::chrono::microseconds(10), 1},
      {"whole milliseconds", now + milliseconds(1500), 1500},
      {"held at what poll takes", now + std::chrono::hours(24 * 30),
       std::numeric_limits<int>::max()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(PollMillis(c.deadline, now), c.want);
  }
}

TEST(RunBoundsTest, TheStopIsReadWithoutTakingIt) {
  int fds[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
  Fd read(fds[0]), write(fds[1]);
  EXPECT_EQ(StopSignal(-1), 0);
  EXPECT_EQ(StopError(-1), nullptr);
  EXPECT_EQ(StopSignal(read.get()), 0);
  EXPECT_EQ(StopError(read.get()), nullptr);

  const unsigned char sigs[] = {SIGHUP, SIGTERM};
  ASSERT_EQ(::send(write.get(), sigs, 2, 0), 2);
  // The first signal counts, and every later look sees it again.
  for (int look = 0; look < 2; ++look) {
    EXPECT_EQ(StopSignal(read.get()), SIGHUP);
    ASSERT_NE(StopError(read.get()), nullptr);
    EXPECT_EQ(StopError(read.get())->Message(), "stopped by signal SIGHUP");
  }
  EXPECT_EQ(SignalName(SIGINT), "SIGINT");
  EXPECT_EQ(SignalName(SIGUSR1), "signal " + std::to_string(SIGUSR1));
}

// In a child process of its own: the handlers stay for the rest of it.
int CaughtSignalsOutcome() {
  if (ProcessStopFd() != -1) return 10;
  if (CatchStopSignals() != nullptr) return 11;
  const int fd = ProcessStopFd();
  if (fd <= STDERR_FILENO) return 12;
  if (StopSignal(fd) != 0) return 13;
  // The process lives on through each signal, and through a second one of
  // the same kind (an impatient supervisor repeating its SIGTERM while the
  // run winds down); the first one is kept.
  for (int round = 0; round < 2; ++round) {
    for (int sig : {SIGINT, SIGTERM, SIGHUP}) {
      if (::raise(sig) != 0) return 14;
    }
  }
  if (StopSignal(fd) != SIGINT) return 15;
  // A second call keeps the descriptor.
  if (CatchStopSignals() != nullptr || ProcessStopFd() != fd) return 16;
  return 0;
}

TEST(RunBoundsTest, CaughtSignalsStopTheRunInsteadOfTheProcess) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(_exit(CaughtSignalsOutcome()), ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace common::io
