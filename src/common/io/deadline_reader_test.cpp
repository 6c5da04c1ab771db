#include "common/io/deadline_reader.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <csignal>

#include <atomic>
#include <thread>

#include "common/io/fd.h"

namespace common::io {
namespace {

using std::chrono::milliseconds;

constexpr char kTimedOut[] = "reading timed out";

// A pipe whose write end stays open unless the test closes it.
struct Pipe {
  Fd read, write;
  Pipe() {
    int fds[2];
    EXPECT_EQ(::pipe(fds), 0);
    read.reset(fds[0]);
    write.reset(fds[1]);
  }
  void Send(std::string_view text) const {
    EXPECT_EQ(::write(write.get(), text.data(), text.size()), static_cast<ssize_t>(text.size()));
  }
};

// Reads until an error or the end; returns the bytes and the error.
std::pair<std::string, Error> Drain(Reader& r) {
  std::string out;
  char buf[64];
  for (;;) {
    size_t got = 0;
    Error err = r.Read(buf, sizeof buf, got);
    out.append(buf, got);
    if (err || got == 0) return {out, err};
  }
}

TEST(DeadlineReaderTest, WhatAReaderGetsBeforeAndAtTheDeadline) {
  struct Case {
    const char* name;
    std::string sent;
    bool closeWriter;
    std::string want;
    bool timesOut;
  } cases[] = {
      {"nothing sent, writer open", "", false, "", true},
      {"request cut short, writer open", "GET /kelvane HTTP/1.1\r\n", false,
       "GET /kelvane HTTP/1.1\r\n", true},
      {"whole input, then the end", "GET / HTTP/1.1\r\n\r\n", true, "GET / HTTP/1.1\r\n\r\n",
       false},
      {"empty input", "", true, "", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Pipe p;
    p.Send(c.sent);
    if (c.closeWriter) p.write.reset();
    auto r = NewDeadlineReader(p.read.get(), milliseconds(1000), kTimedOut);
    auto [text, err] = Drain(*r);
    EXPECT_EQ(text, c.want);
    EXPECT_EQ(exception::MessageOf(err), c.timesOut ? kTimedOut : "<nil>");
  }
}

TEST(DeadlineReaderTest, TheDeadlineCoversAllReadsTogether) {
  // A byte every 100 ms never leaves one read waiting for a whole second;
  // only a deadline over all the reads ends this.
  Pipe p;
  std::atomic<bool> stop{false};
  std::thread trickle([&] {
    while (!stop) {
      p.Send("x");
      std::this_thread::sleep_for(milliseconds(100));
    }
  });
  auto r = NewDeadlineReader(p.read.get(), milliseconds(1000), kTimedOut);
  auto [text, err] = Drain(*r);
  stop = true;
  trickle.join();
  EXPECT_FALSE(text.empty());
  EXPECT_EQ(exception::MessageOf(err), kTimedOut);
}

TEST(DeadlineReaderTest, TheFailureSticks) {
  Pipe p;
  auto r = NewDeadlineReader(p.read.get(), milliseconds(1000), kTimedOut);
  auto [text, err] = Drain(*r);
  ASSERT_EQ(exception::MessageOf(err), kTimedOut);
  // Bytes that arrive afterwards are not handed out: the request is over.
  p.Send("late");
  char buf[8];
  size_t got = 99;
  EXPECT_EQ(r->Read(buf, sizeof buf, got), err);
  EXPECT_EQ(got, 0u);
}

TEST(DeadlineReaderTest, LimitsBeyondTheClockMeanNoDeadline) {
  Pipe p;
  p.Send("abc");
  p.write.reset();
  auto r = NewDeadlineReader(p.read.get(), milliseconds::max(), kTimedOut);
  auto [text, err] = Drain(*r);
  EXPECT_EQ(text, "abc");
  EXPECT_EQ(err, nullptr);
}

TEST(DeadlineReaderTest, AClosedDescriptorIsAnError) {
  int fd;
  {
    Pipe p;
    fd = p.read.get();
  }
  auto r = NewDeadlineReader(fd, milliseconds(1000), kTimedOut);
  auto [text, err] = Drain(*r);
  ASSERT_NE(err, nullptr);
  EXPECT_EQ(err->Message(), "read: Bad file descriptor");
}

// Over a run's bounds the deadline is fixed before the first read, and a stop
// ends reading at once, even with bytes waiting.
TEST(DeadlineReaderTest, ARunReaderEndsAtTheRunsDeadlineOrItsStop) {
  struct Case {
    const char* name;
    milliseconds left;  // until the run's deadline
    bool signalled;
    std::string want_text;
    std::string want_err;
  } cases[] = {
      {"time left, no stop", milliseconds(60000), false, "GET", "<nil>"},
      {"the deadline passed before the first read", milliseconds(-1), false, "", kTimedOut},
      {"stopped", milliseconds(60000), true, "", "stopped by signal SIGTERM"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Pipe p;
    p.Send("GET");
    p.write.reset();
    int fds[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
    Fd stopRead(fds[0]), stopWrite(fds[1]);
    const unsigned char sig = SIGTERM;
    if (c.signalled) {
      ASSERT_EQ(::send(stopWrite.get(), &sig, 1, 0), 1);
    }
    RunBounds bounds;
    bounds.Deadline = Clock::now() + c.left;
    bounds.StopFd = stopRead.get();
    auto r = NewRunReader(p.read.get(), bounds, kTimedOut);
    auto [text, err] = Drain(*r);
    EXPECT_EQ(text, c.want_text);
    EXPECT_EQ(exception::MessageOf(err), c.want_err);
  }
}

// A stop that arrives while a read waits ends that wait.
TEST(DeadlineReaderTest, AStopEndsAWaitingRead) {
  Pipe p;
  int fds[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
  Fd stopRead(fds[0]), stopWrite(fds[1]);
  std::thread signaller([&] {
    std::this_thread::sleep_for(milliseconds(100));
    const unsigned char sig = SIGINT;
    EXPECT_EQ(::send(stopWrite.get(), &sig, 1, 0), 1);
  });
  RunBounds bounds;  // no deadline: only the stop can end this
  bounds.StopFd = stopRead.get();
  auto r = NewRunReader(p.read.get(), bounds, kTimedOut);
  auto [text, err] = Drain(*r);
  signaller.join();
  EXPECT_EQ(exception::MessageOf(err), "stopped by signal SIGINT");
}

}  // namespace
}  // namespace common::io
