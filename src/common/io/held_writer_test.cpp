#include "common/io/held_writer.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <stdlib.h>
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
  // Everything until the write end is closed, waiting at most bound for it:
  // a write end left open fails the test instead of holding it.
  std::string TakeAll(std::chrono::milliseconds bound = std::chrono::seconds(30)) {
    const Clock::time_point deadline = Clock::now() + bound;
    std::string out;
    char buf[65536];
    for (;;) {
      pollfd p = {read.get(), POLLIN, 0};
      if (::poll(&p, 1, PollMillis(deadline, Clock::now())) == 0) {
        ADD_FAILURE() << "the pipe's write end is still open after " << bound.count() << " ms";
        return out;
      }
      const ssize_t n = ::read(read.get(), buf, sizeof buf);
      if (n <= 0) return out;
      out.append(buf, static_cast<size_t>(n));
    }
  }
};

// A scratch file, removed when it leaves scope.
struct ScratchFile {
  char path[64] = "/tmp/kelvane-held-writer-XXXXXX";
  Fd fd;
  ScratchFile() : fd(::mkstemp(path)) { EXPECT_GE(fd.get(), 0); }
  ~ScratchFile() { ::unlink(path); }
  std::string Contents() const {
    std::string out;
    EXPECT_EQ(ReadFile(Fd(::open(path, O_RDONLY | O_CLOEXEC)).get(), 1 << 24, out, path), nullptr);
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

  // A pipe already full takes nothing at once: 4 MiB hold exactly 64 lines
  // of 64 KiB, and the line that would go past the cap is not kept.
  SmallPipe full;
  const std::string filler(4096, 'f');
  ASSERT_EQ(::write(full.write.get(), filler.data(), filler.size()), 4096);
  auto held = NewHeldWriter(full.write.get());
  held->Hold();
  const std::string line(65536, 'b');
  for (int i = 0; i < 70; ++i) EXPECT_EQ(held->Write(line), nullptr);
  EXPECT_EQ(held->Dropped(), 6u);
  std::string released;
  std::thread drain([&] { released = full.TakeAll(); });
  held->Release(Clock::now() + std::chrono::seconds(60));
  full.write.reset();
  drain.join();
  EXPECT_EQ(released.size(), 4096u + 64 * 65536u);
  EXPECT_EQ(held->Dropped(), 6u);
}

// A line of 64 KiB goes out whole, one byte more is cut to 64 KiB and says
// how long it was.
TEST(HeldWriterTest, TheLineLimitIs64KiB) {
  struct Case {
    size_t size;
    std::string want;
  } cases[] = {
      {65535, std::string(65535, 'a')},
      {65536, std::string(65536, 'a')},
      {65537, std::string(65536, 'a') + " ... (65537 bytes in all)\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.size);
    ScratchFile file;
    EXPECT_EQ(NewHeldWriter(file.fd.get())->Write(std::string(c.size, 'a')), nullptr);
    EXPECT_TRUE(file.Contents() == c.want) << file.Contents().size() << " bytes";
  }
}

// A line cut off part-way at the deadline is followed by a line break, so
// the next line starts a line of its own; a line dropped whole leaves
// nothing to end. The line is longer than the pipe takes in one write.
TEST(HeldWriterTest, ALineTornAtTheDeadlineIsEndedBeforeTheNext) {
  struct Case {
    const char* name;
    bool pipeFull;    // no room at all when the long line comes
    size_t wantTorn;  // bytes of the long line that got out
    std::string wantNext;
  } cases[] = {
      {"torn", false, 4096, "\nnext\n"},
      {"dropped whole", true, 0, "next\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SmallPipe pipe;
    if (c.pipeFull) {
      const std::string filler(4096, 'f');
      ASSERT_EQ(::write(pipe.write.get(), filler.data(), filler.size()), 4096);
    }
    auto w = NewHeldWriter(pipe.write.get());
    w->Hold();
    w->Release(Clock::now() - std::chrono::seconds(1));
    EXPECT_EQ(w->Write(std::string(65536, 's') + "\n"), nullptr);
    EXPECT_EQ(w->Dropped(), 1u);
    std::string got = pipe.Take();
    if (c.pipeFull) got.erase(0, 4096);
    EXPECT_EQ(got, std::string(c.wantTorn, 's'));
    EXPECT_EQ(w->Write("next\n"), nullptr);
    EXPECT_EQ(pipe.Take(), c.wantNext);
    EXPECT_EQ(w->Write("after\n"), nullptr);
    EXPECT_EQ(pipe.Take(), "after\n");
    EXPECT_EQ(w->Dropped(), 1u);
  }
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
  EXPECT_EQ(pipe.TakeAll(std::chrono::milliseconds(0)), "");
  EXPECT_EQ(w->Write("late\n"), nullptr);
  w->Release(Clock::now() + std::chrono::seconds(60));
  EXPECT_EQ(w->Dropped(), 1u);
  EXPECT_EQ(w->WaitFd(), -1);
}

// Standard error is ended only when it is a pipe: a file or a terminal
// never holds a reader up, so a slow reader of the answer loses no log line
// there however long the answer waits.
TEST(HeldWriterTest, AFileOrATerminalIsNeverEnded) {
  {
    SCOPED_TRACE("file");
    ScratchFile file;
    auto w = NewHeldWriter(file.fd.get());
    w->Hold();
    EXPECT_EQ(w->Write(Line(1)), nullptr);
    w->WriterStalled(std::chrono::seconds(5));
    EXPECT_FALSE(w->Ended());
    EXPECT_EQ(w->Write(Line(2)), nullptr);
    w->Release(Clock::now() + std::chrono::seconds(60));
    EXPECT_EQ(w->Write(Line(3)), nullptr);
    EXPECT_EQ(file.Contents(), Line(1) + Line(2) + Line(3));
    EXPECT_EQ(w->Dropped(), 0u);
  }
  {
    SCOPED_TRACE("terminal");
    Fd master(::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC));
    ASSERT_GE(master.get(), 0);
    ASSERT_EQ(::grantpt(master.get()), 0);
    ASSERT_EQ(::unlockpt(master.get()), 0);
    Fd terminal(::open(::ptsname(master.get()), O_RDWR | O_NOCTTY | O_CLOEXEC));
    ASSERT_GE(terminal.get(), 0);
    auto w = NewHeldWriter(terminal.get());
    w->Hold();
    EXPECT_EQ(w->Write("one\n"), nullptr);
    w->WriterStalled(std::chrono::seconds(5));
    EXPECT_FALSE(w->Ended());
    EXPECT_EQ(w->Write("two\n"), nullptr);
    // The terminal shows both lines (with its own line ends).
    std::string shown;
    const Clock::time_point deadline = Clock::now() + std::chrono::seconds(30);
    while (shown.find("two") == std::string::npos) {
      pollfd p = {master.get(), POLLIN, 0};
      if (::poll(&p, 1, PollMillis(deadline, Clock::now())) != 1) break;
      char buf[256];
      const ssize_t n = ::read(master.get(), buf, sizeof buf);
      if (n <= 0) break;
      shown.append(buf, static_cast<size_t>(n));
    }
    EXPECT_EQ(shown, "one\r\ntwo\r\n");
    EXPECT_EQ(w->Dropped(), 0u);
  }
}

}  // namespace
}  // namespace common::io
