#include "common/io/blocking_calls.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

namespace common::io {
namespace {

using std::chrono::milliseconds;

// A call that blocks in read until the test releases it: the stand-in for a
// read of a hung file, whose blocking no signal or flag can end.
class BlockedCall {
 public:
  BlockedCall() {
    if (::pipe(fds_) != 0) ADD_FAILURE() << "pipe failed";
  }
  ~BlockedCall() {
    Release();
    ::close(fds_[0]);
  }
  std::function<void()> call() {
    return [fd = fds_[0], ended = ended_] {
      char byte;
      (void)!::read(fd, &byte, 1);
      *ended = true;
    };
  }
  // Lets the blocked read return, so no helper stays blocked after the test.
  void Release() {
    if (fds_[1] >= 0) ::close(fds_[1]);
    fds_[1] = -1;
  }
  bool ended() const { return *ended_; }

 private:
  int fds_[2] = {-1, -1};
  std::shared_ptr<std::atomic<bool>> ended_ = std::make_shared<std::atomic<bool>>(false);
};

// A stop descriptor as the signal handler feeds it.
class StopPair {
 public:
  StopPair() {
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds_) != 0) ADD_FAILURE();
  }
  ~StopPair() {
    ::close(fds_[0]);
    ::close(fds_[1]);
  }
  int fd() const { return fds_[0]; }
  void Send(int sig) const {
    const auto byte = static_cast<unsigned char>(sig);
    (void)!::write(fds_[1], &byte, 1);
  }

 private:
  int fds_[2] = {-1, -1};
};

milliseconds Since(Clock::time_point start) {
  return std::chrono::duration_cast<milliseconds>(Clock::now() - start);
}

TEST(BlockingCallsTest, ACallThatEndsIsWaitedForAndRunsInOrder) {
  auto calls = NewBlockingCalls();
  // Touched by the helper only while Run waits, or before a Run that waits.
  auto seen = std::make_shared<std::vector<int>>();
  calls->Post([seen] { seen->push_back(1); });
  const RunBounds bounds{DeadlineAfter(Clock::now(), milliseconds(30000)), -1};
  ASSERT_EQ(calls->Run(bounds, [seen] { seen->push_back(2); }), nullptr);
  ASSERT_EQ(calls->Run(bounds, [seen] { seen->push_back(3); }), nullptr);
  EXPECT_EQ(*seen, (std::vector<int>{1, 2, 3}));
}

// The run's deadline ends the wait for a call that blocks; the call is
// abandoned, not waited for, and a later call fails at once without being run.
TEST(BlockingCallsTest, TheDeadlineAbandonsABlockedCall) {
  auto calls = NewBlockingCalls();
  BlockedCall blocked;
  const auto start = Clock::now();
  const RunBounds bounds{DeadlineAfter(start, milliseconds(300)), -1};
  exception::Error err = calls->Run(bounds, blocked.call());
  const milliseconds took = Since(start);
  EXPECT_TRUE(IsRunDeadlineError(err)) << exception::MessageOf(err);
  EXPECT_EQ(exception::MessageOf(err), "the run's deadline passed");
  EXPECT_GE(took, milliseconds(300));
  EXPECT_LT(took, milliseconds(30000));
  EXPECT_FALSE(blocked.ended());

  auto ran = std::make_shared<std::atomic<bool>>(false);
  err = calls->Run(bounds, [ran] { *ran = true; });
  EXPECT_TRUE(IsRunDeadlineError(err));
  blocked.Release();
  // Were it queued, it would run behind the released call; the helper is
  // given a moment to show it.
  EXPECT_EQ(calls->Run(RunBounds{DeadlineAfter(Clock::now(), milliseconds(30000)), -1}, [] {}),
            nullptr);
  EXPECT_FALSE(*ran);
}

TEST(BlockingCallsTest, AStopEndsTheWaitBeforeAndDuringACall) {
  struct Case {
    const char* name;
    bool stopFirst;  // the stop came before the call was handed over
  };
  for (const Case c : {Case{"before", true}, Case{"during", false}}) {
    SCOPED_TRACE(c.name);
    auto calls = NewBlockingCalls();
    BlockedCall blocked;
    StopPair stop;
    if (c.stopFirst) stop.Send(SIGTERM);
    std::thread signaller;
    if (!c.stopFirst) {
      signaller = std::thread([&stop] {
        std::this_thread::sleep_for(milliseconds(200));
        stop.Send(SIGHUP);
      });
    }
    const auto start = Clock::now();
    // A deadline far off: only the stop can end this wait in time.
    exception::Error err =
        calls->Run(RunBounds{DeadlineAfter(start, milliseconds(60000)), stop.fd()}, blocked.call());
    const milliseconds took = Since(start);
    if (signaller.joinable()) signaller.join();
    EXPECT_EQ(exception::MessageOf(err),
              c.stopFirst ? "stopped by signal SIGTERM" : "stopped by signal SIGHUP");
    EXPECT_FALSE(IsRunDeadlineError(err));
    EXPECT_LT(took, milliseconds(30000));
    if (!c.stopFirst) {
      EXPECT_GE(took, milliseconds(200));
    }
  }
}

TEST(BlockingCallsTest, BoundsEnded) {
  StopPair stop;
  EXPECT_EQ(BoundsEnded(RunBounds{}), nullptr);
  EXPECT_EQ(BoundsEnded(RunBounds{DeadlineAfter(Clock::now(), milliseconds(60000)), stop.fd()}),
            nullptr);
  EXPECT_TRUE(IsRunDeadlineError(BoundsEnded(RunBounds{Clock::now(), stop.fd()})));
  stop.Send(SIGINT);
  EXPECT_EQ(exception::MessageOf(BoundsEnded(RunBounds{Clock::now(), stop.fd()})),
            "stopped by signal SIGINT");
}

}  // namespace
}  // namespace common::io
