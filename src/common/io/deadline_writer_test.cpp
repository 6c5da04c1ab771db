#include "common/io/deadline_writer.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <csignal>
#include <mutex>
#include <thread>
#include <vector>

#include "common/io/fd.h"

namespace common::io {
namespace {

using std::chrono::milliseconds;

constexpr char kTimedOut[] = "writing timed out";

// Two connected descriptors: a pipe, or a stream socket pair.
struct Channel {
  Fd read, write;
  explicit Channel(bool socket) {
    int fds[2];
    if (socket) {
      EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
    } else {
      EXPECT_EQ(::pipe(fds), 0);
    }
    read.reset(fds[0]);
    write.reset(fds[1]);
  }
};

// A stop descriptor that has or has not received a signal.
struct Stop {
  Fd read, write;
  explicit Stop(bool signalled) {
    int fds[2];
    EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
    read.reset(fds[0]);
    write.reset(fds[1]);
    const unsigned char sig = SIGTERM;
    if (signalled) {
      EXPECT_EQ(::send(write.get(), &sig, 1, 0), 1);
    }
  }
};

// Ends a wait of the writer under test that outlasts its bound: a writer that
// blocks in the kernel (a send without MSG_DONTWAIT) fails the case once the
// reading end is shut, instead of hanging the whole binary.
class Watchdog {
 public:
  Watchdog(int readFd, std::chrono::seconds bound, std::string what)
      : thread_([this, readFd, bound, what = std::move(what)] {
          std::unique_lock lock(mu_);
          if (cv_.wait_for(lock, bound, [this] { return done_; })) return;
          ADD_FAILURE() << what << ": still writing after " << bound.count() << " s";
          ::shutdown(readFd, SHUT_RDWR);
        }) {}
  ~Watchdog() {
    {
      std::lock_guard lock(mu_);
      done_ = true;
    }
    cv_.notify_all();
    thread_.join();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool done_ = false;
  std::thread thread_;
};

// Larger than any pipe or socket buffer of a test machine.
const std::string& Large() {
  static const std::string text(32 << 20, 'x');
  return text;
}

// A peer that never reads holds the writer only until the deadline, or not
// at all after a stop; a small answer still goes out after either.
TEST(RunWriterTest, WhatAReaderThatNeverReadsCosts) {
  struct Case {
    const char* name;
    bool socket;
    bool passed;     // the deadline has passed already (else: 300 ms from now)
    bool signalled;  // a stop signal has arrived
    bool large;      // 32 MiB, else 100 bytes
    std::string want;
  } cases[] = {
      {"large into a pipe", false, false, false, true, kTimedOut},
      {"large into a socket", true, false, false, true, kTimedOut},
      {"large into a pipe after a stop", false, false, true, true, "stopped by signal SIGTERM"},
      {"small into a pipe after the deadline", false, true, false, false, "<nil>"},
      {"small into a socket after a stop", true, false, true, false, "<nil>"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Channel ch(c.socket);
    Stop stop(c.signalled);
    RunBounds bounds;
    bounds.Deadline = Clock::now() + (c.passed ? milliseconds(-1) : milliseconds(300));
    bounds.StopFd = stop.read.get();
    auto w = NewRunWriter(ch.write.get(), bounds, kTimedOut);
    const std::string data = c.large ? Large() : std::string(100, 'y');
    Error err;
    {
      Watchdog watchdog(ch.read.get(), std::chrono::seconds(30), c.name);
      err = w->Write(data);
    }
    EXPECT_EQ(exception::MessageOf(err), c.want);
    if (!err) {
      std::string got(data.size(), '\0');
      EXPECT_EQ(::read(ch.read.get(), got.data(), got.size()), static_cast<ssize_t>(data.size()));
      EXPECT_EQ(got, data);
    } else {
      // The failure sticks: nothing more is written after it.
      EXPECT_EQ(w->Write("more"), err);
    }
  }
}

TEST(RunWriterTest, AReaderThatReadsGetsEverythingInOrder) {
  for (bool socket : {false, true}) {
    SCOPED_TRACE(socket ? "socket" : "pipe");
    Channel ch(socket);
    Stop stop(false);
    RunBounds bounds;
    bounds.Deadline = Clock::now() + std::chrono::seconds(120);
    bounds.StopFd = stop.read.get();
    std::string data(3 << 20, '\0');
    for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 7 + i / 4096);
    std::string got;
    std::thread reader([&] {
      char buf[65536];
      for (;;) {
        ssize_t n = ::read(ch.read.get(), buf, sizeof buf);
        if (n <= 0) return;
        got.append(buf, static_cast<size_t>(n));
      }
    });
    auto w = NewRunWriter(ch.write.get(), bounds, kTimedOut);
    EXPECT_EQ(w->Write(data.substr(0, 1000)), nullptr);
    EXPECT_EQ(w->Write(data.substr(1000)), nullptr);
    ch.write.reset();
    reader.join();
    EXPECT_TRUE(got == data) << got.size() << " bytes of " << data.size();
  }
}

TEST(RunWriterTest, FilesAreWrittenAndClosedReadersReported) {
  char path[] = "/tmp/kelvane-run-writer-XXXXXX";
  Fd file(::mkstemp(path));
  ASSERT_GE(file.get(), 0);
  ::unlink(path);
  auto w = NewRunWriter(file.get(), RunBounds{}, kTimedOut);
  EXPECT_EQ(w->Write(Large()), nullptr);
  EXPECT_EQ(::lseek(file.get(), 0, SEEK_END), static_cast<off_t>(Large().size()));

  // SIGPIPE is ignored by the plug-in; here the writer must not raise it on
  // a socket either, and a pipe's is blocked for the test.
  sigset_t pipe_set, old;
  sigemptyset(&pipe_set);
  sigaddset(&pipe_set, SIGPIPE);
  ASSERT_EQ(::pthread_sigmask(SIG_BLOCK, &pipe_set, &old), 0);
  for (bool socket : {false, true}) {
    Channel ch(socket);
    ch.read.reset();
    auto gone = NewRunWriter(ch.write.get(), RunBounds{}, kTimedOut);
    const Error err = gone->Write("answer");
    ASSERT_NE(err, nullptr);
    EXPECT_EQ(err->Message(), "write: Broken pipe");
  }
  // Take the pending SIGPIPE of the pipe case before unblocking.
  struct timespec none = {0, 0};
  while (::sigtimedwait(&pipe_set, nullptr, &none) == SIGPIPE) {
  }
  ASSERT_EQ(::pthread_sigmask(SIG_SETMASK, &old, nullptr), 0);
}

// A reader that takes the answer in pieces, pausing between them: the
// stall the companion hears of counts from the last progress, so pauses
// that each stay short never add up to one long stall (standard error would
// be ended while the answer still moves).
TEST(RunWriterTest, TheStallCountsFromTheLastProgress) {
  struct Recorder : WaitCompanion {
    std::mutex mu;
    std::vector<Clock::duration> stalls;
    std::atomic<int64_t> latestMillis{0};
    int WaitFd() override { return -1; }
    void WaitFdReady() override {}
    void WriterStalled(Clock::duration stalled) override {
      std::lock_guard lock(mu);
      stalls.push_back(stalled);
      latestMillis = std::chrono::duration_cast<milliseconds>(stalled).count();
    }
  } recorder;
  Channel ch(false);
  ASSERT_EQ(::fcntl(ch.write.get(), F_SETPIPE_SZ, 4096), 4096);
  Stop stop(false);
  RunBounds bounds;
  bounds.Deadline = Clock::now() + std::chrono::seconds(60);
  bounds.StopFd = stop.read.get();
  const std::string data(5 * 4096, 'p');
  std::atomic<bool> written{false};
  std::string got;
  // Each piece is read once the writer has reported a stall of 400 ms.
  std::thread reader([&] {
    const Clock::time_point deadline = Clock::now() + std::chrono::seconds(30);
    while (got.size() < data.size()) {
      while (!written && recorder.latestMillis < 400 && Clock::now() < deadline) {
        std::this_thread::sleep_for(milliseconds(10));
      }
      if (Clock::now() >= deadline) {
        ADD_FAILURE() << "no stall of 400 ms reported within 30 s";
        ch.read.reset();
        return;
      }
      recorder.latestMillis = 0;
      char buf[4096];
      const ssize_t n = ::read(ch.read.get(), buf, sizeof buf);
      if (n <= 0) return;
      got.append(buf, static_cast<size_t>(n));
    }
  });
  auto w = NewRunWriter(ch.write.get(), bounds, kTimedOut, &recorder);
  EXPECT_EQ(w->Write(data), nullptr);
  written = true;
  reader.join();
  EXPECT_EQ(got.size(), data.size());
  // After a piece is read the count starts again: some report is shorter
  // than the one before it.
  std::lock_guard lock(recorder.mu);
  size_t restarts = 0;
  std::string seen;
  for (size_t i = 0; i < recorder.stalls.size(); ++i) {
    seen +=
        std::to_string(std::chrono::duration_cast<milliseconds>(recorder.stalls[i]).count()) + " ";
    if (i > 0 && recorder.stalls[i] < recorder.stalls[i - 1]) ++restarts;
  }
  EXPECT_GE(restarts, 1u) << "stalls reported (ms): " << seen;
}

}  // namespace
}  // namespace common::io
