#include "common/io/held_writer.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <unistd.h>

#include <string>
#include <thread>

#include "common/io/fd.h"

namespace common::io {
namespace {

// A pipe that holds one page, like an agent's standard error that nobody
// reads yet.
struct SmallPipe {
  Fd read, write;
  SmallPipe() {
    int fds[2];
    EXPECT_EQ(::pipe2(fds, O_CLOEXEC), 0);
    read.reset(fds[0]);
    write.reset(fds[1]);
    EXPECT_EQ(::fcntl(fds[1], F_SETPIPE_SZ, 4096), 4096);
  }
  // Everything in the pipe now, without waiting.
  std::string Take() {
    std::string out;
    char buf[65536];
    for (;;) {
      pollfd p = {read.get(), POLLIN, 0};
      if (::poll(&p, 1, 0) != 1 || !(p.revents & POLLIN)) return out;
      const ssize_t n = ::read(read.get(), buf, sizeof buf);
      if (n <= 0) return out;
      out.append(buf, static_cast<size_t>(n));
    }
  }
  // Everything until the write end is closed.
  std::string TakeAll() {
    std::string out;
    char buf[65536];
    ssize_t n;
    while ((n = ::read(read.get(), buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
    return out;
  }
};

std::string Line(int i) { return "line " + std::to_string(i) + " " + std::string(90, 'x') + "\n"; }

TEST(HeldWriterTest, HoldingNeverWaitsAndReleaseWritesEverythingInOrder) {
  SmallPipe pipe;
  auto w = NewHeldWriter(pipe.write.get());
  w->Hold();
  std::string want;
  for (int i = 0; i < 200; ++i) {
    want += Line(i);
    EXPECT_EQ(w->Write(Line(i)), nullptr);
  }
  // The pipe took what it could at once; the rest waited in memory.
  const std::string first = pipe.Take();
  EXPECT_FALSE(first.empty());
  EXPECT_LT(first.size(), want.size());
  EXPECT_EQ(want.substr(0, first.size()), first);

  std::string rest;
  std::thread reader([&] { rest = pipe.TakeAll(); });
  w->Release(Clock::now() + std::chrono::seconds(60));
  EXPECT_TRUE(w->Released());
  EXPECT_EQ(w->Write("after\n"), nullptr);
  pipe.write.reset();
  reader.join();
  EXPECT_EQ(first + rest, want + "after\n");
  EXPECT_EQ(w->Dropped(), 0u);
}

TEST(HeldWriterTest, WhatTheDeadlineCutsOffIsDroppedAndCounted) {
  SmallPipe pipe;
  auto w = NewHeldWriter(pipe.write.get());
  w->Hold();
  for (int i = 0; i < 100; ++i) EXPECT_EQ(w->Write(Line(i)), nullptr);
  // Nobody reads and the deadline has passed: Release returns at once.
  w->Release(Clock::now() - std::chrono::seconds(1));
  const size_t dropped = w->Dropped();
  EXPECT_GT(dropped, 50u);
  EXPECT_LT(dropped, 100u);
  // Later lines are tried without waiting, and counted when they find no room.
  EXPECT_EQ(w->Write("late\n"), nullptr);
  EXPECT_EQ(w->Dropped(), dropped + 1);
  // With room again, a line is written; it starts a line of its own even if
  // the last one was cut off part-way.
  const std::string got = pipe.Take();
  EXPECT_EQ(w->Write("later\n"), nullptr);
  const std::string after = pipe.Take();
  EXPECT_TRUE(after == "later\n" || after == "\nlater\n") << after;
  EXPECT_EQ(after.size() == 7, !got.ends_with("\n"));
  EXPECT_EQ(w->Dropped(), dropped + 1);
}

TEST(HeldWriterTest, LongLinesAreCutAndHeldMemoryIsCapped) {
  SmallPipe pipe;
  // Before Hold lines go straight out; this one is cut and names its length.
  std::string reader_got;
  std::thread reader([&] { reader_got = pipe.TakeAll(); });
  {
    auto plain = NewHeldWriter(pipe.write.get());
    EXPECT_EQ(plain->Write(std::string(100000, 'a') + "\n"), nullptr);
  }
  pipe.write.reset();
  reader.join();
  EXPECT_EQ(reader_got,
            std::string(HeldWriter::kMaxLogLineBytes, 'a') + " ... (100001 bytes in all)\n");

  SmallPipe full;
  auto held = NewHeldWriter(full.write.get());
  held->Hold();
  const std::string line(HeldWriter::kMaxLogLineBytes, 'b');
  const size_t fit = HeldWriter::kMaxHeldLogBytes / line.size();
  for (size_t i = 0; i < fit + 10; ++i) EXPECT_EQ(held->Write(line), nullptr);
  // What the pipe took at once, and what fits the cap, is kept; the rest is not.
  EXPECT_GE(held->Dropped(), 9u);
  EXPECT_LE(held->Dropped(), 10u);
}

// An agent that reads standard error to its end first: once it has read
// every line and the response has waited long enough, standard error ends.
TEST(HeldWriterTest, StandardErrorEndsForAReaderWaitingForItsEnd) {
  SmallPipe pipe;
  auto w = NewHeldWriter(pipe.write.get());
  w->Hold();
  for (int i = 0; i < 60; ++i) EXPECT_EQ(w->Write(Line(i)), nullptr);
  ASSERT_EQ(w->WaitFd(), pipe.write.get());  // more is held than the pipe took

  // Not while lines are held, nor while written ones are unread, nor before
  // the response has waited kStallBeforeEnd.
  w->WriterStalled(std::chrono::seconds(1));
  EXPECT_FALSE(w->Ended());
  std::string got = pipe.Take();
  while (w->WaitFd() >= 0) {
    w->WaitFdReady();
    got += pipe.Take();
  }
  EXPECT_EQ(w->Write(Line(60)), nullptr);
  w->WriterStalled(std::chrono::seconds(1));
  EXPECT_FALSE(w->Ended()) << "a line is still unread";
  got += pipe.Take();
  w->WriterStalled(HeldWriter::kStallBeforeEnd / 2);
  EXPECT_FALSE(w->Ended());
  w->WriterStalled(HeldWriter::kStallBeforeEnd);
  EXPECT_TRUE(w->Ended());

  std::string want;
  for (int i = 0; i <= 60; ++i) want += Line(i);
  EXPECT_EQ(got, want);
  // The descriptor now leads nowhere, so the reader sees the end; later
  // lines are dropped and counted, and nothing is let out any more.
  EXPECT_EQ(pipe.TakeAll(), "");
  EXPECT_EQ(w->Write("late\n"), nullptr);
  w->Release(Clock::now() + std::chrono::seconds(60));
  EXPECT_EQ(w->Dropped(), 1u);
  EXPECT_EQ(w->WaitFd(), -1);
}

}  // namespace
}  // namespace common::io
