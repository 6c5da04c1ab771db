#include "common/io/fd.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <thread>

namespace common::io {
namespace {

// Both ends of a pipe, closed when the test ends.
struct Pipe {
  Pipe() {
    int fds[2];
    if (::pipe(fds) != 0) ADD_FAILURE() << "pipe failed";
    in.reset(fds[0]);
    out.reset(fds[1]);
  }
  Fd in, out;
};

std::string Pattern(size_t n) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>('a' + i % 26);
  return s;
}

TEST(FdReadFileTest, StopsAtEndOrLimitAndLeavesTheRest) {
  struct Case {
    const char* name;
    size_t size;   // bytes the file holds
    size_t limit;  // the read's cap
  };
  // Sizes past the pipe's buffer arrive in several short reads.
  const Case cases[] = {
      {"Empty", 0, 100},
      {"ShorterThanLimit", 10, 100},
      {"ExactlyLimit", 100, 100},
      {"LimitCutsTheFile", 150000, 100001},
      {"ZeroLimit", 10, 0},
      {"ManyShortReads", 300000, 1 << 20},
      // Small reads go through a buffer of their own up to 16 KiB, then
      // straight into the result: a limit on either side of that switch.
      {"LimitAmongSmallReads", 20000, 9000},
      {"LimitAtTheSwitch", 40000, 16 * 1024},
      {"LimitJustPastTheSwitch", 40000, 16 * 1024 + 1},
  };
  for (const Case& c : cases) {
    Pipe p;
    const std::string data = Pattern(c.size);
    std::thread writer([&] {
      // Pieces smaller than one read step: the reader meets partial reads.
      for (size_t off = 0; off < data.size(); off += 5000) {
        ASSERT_EQ(WriteAll(p.out.get(), std::string_view(data).substr(off, 5000), "pipe"), nullptr);
      }
      p.out.reset();
    });
    std::string out = "kept:";
    auto err = ReadFile(p.in.get(), c.limit, out, "pipe");
    EXPECT_EQ(err, nullptr) << c.name;
    const size_t want = std::min(c.size, c.limit);
    EXPECT_EQ(out, "kept:" + data.substr(0, want)) << c.name;
    // What lies past the limit is still there for the next read.
    std::string rest;
    EXPECT_EQ(ReadFile(p.in.get(), c.size + 1, rest, "pipe"), nullptr) << c.name;
    writer.join();
    EXPECT_EQ(rest, data.substr(want)) << c.name;
  }
}

TEST(FdReadFileTest, FailuresNameTheOperationAndPath) {
  Pipe p;
  std::string out;
  // The write end of a pipe cannot be read, nor the read end written.
  auto err = ReadFile(p.out.get(), 10, out, "/some/file");
  ASSERT_NE(err, nullptr);
  EXPECT_EQ(err->Message(), "read /some/file: Bad file descriptor");
  EXPECT_EQ(out, "");

  struct Case {
    std::string path;
    std::string want;
  };
  for (const Case& c : {Case{"/some/file", "write /some/file: Bad file descriptor"},
                        Case{"", "write: Bad file descriptor"}}) {
    auto werr = WriteAll(p.in.get(), "x", c.path);
    ASSERT_NE(werr, nullptr);
    EXPECT_EQ(werr->Message(), c.want);
  }
}

TEST(FdWriteAllTest, WritesEverythingAPipeCannotTakeAtOnce) {
  Pipe p;
  const std::string data = Pattern(1 << 20);  // many times a pipe's buffer
  std::string got;
  std::thread reader(
      [&] { EXPECT_EQ(ReadFile(p.in.get(), data.size() + 1, got, "pipe"), nullptr); });
  EXPECT_EQ(WriteAll(p.out.get(), data, "pipe"), nullptr);
  EXPECT_EQ(WriteAll(p.out.get(), "", "pipe"), nullptr);
  p.out.reset();
  reader.join();
  EXPECT_EQ(got, data);
}

TEST(FdWriteKindTest, TellsWhatWaitsOnItsReader) {
  Pipe pipe;
  int pair[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
  Fd socketEnd(pair[0]), peer(pair[1]);
  Fd file(::memfd_create("kind", 0));
  Fd devNull(::open("/dev/null", O_WRONLY));
  Fd ptyMaster(::posix_openpt(O_RDWR | O_NOCTTY));
  ASSERT_GE(ptyMaster.get(), 0);
  ASSERT_EQ(::grantpt(ptyMaster.get()), 0);
  ASSERT_EQ(::unlockpt(ptyMaster.get()), 0);
  Fd terminal(::open(::ptsname(ptyMaster.get()), O_WRONLY | O_NOCTTY));
  const struct {
    const char* name;
    int fd;
    WriteKind want;
  } cases[] = {
      {"pipe", pipe.out.get(), WriteKind::kPipeLike},
      {"socket", socketEnd.get(), WriteKind::kSocket},
      {"regular file", file.get(), WriteKind::kPlain},
      {"/dev/null", devNull.get(), WriteKind::kPlain},
      {"terminal", terminal.get(), WriteKind::kPipeLike},
      {"closed descriptor", -1, WriteKind::kPipeLike},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.fd != -1) {
      ASSERT_GE(c.fd, 0);
    }
    EXPECT_EQ(WriteKindOf(c.fd), c.want);
  }
}

TEST(FdWriteSomeTest, NeverWaitsOnAReader) {
  const std::string data = Pattern(1 << 20);

  Pipe pipe;
  EXPECT_EQ(WriteSome(pipe.out.get(), WriteKind::kPipeLike, data), PIPE_BUF);

  // A socket nobody reads fills up, and then the write fails at once.
  int pair[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
  Fd socketEnd(pair[0]), peer(pair[1]);
  ssize_t n = 0;
  size_t written = 0;
  for (int i = 0; i < 1000 && (n = WriteSome(socketEnd.get(), WriteKind::kSocket, data)) > 0; ++i) {
    written += static_cast<size_t>(n);
  }
  EXPECT_EQ(n, -1);
  EXPECT_EQ(errno, EAGAIN);
  EXPECT_GT(written, 0u);

  Fd file(::memfd_create("some", 0));
  EXPECT_EQ(WriteSome(file.get(), WriteKind::kPlain, data), static_cast<ssize_t>(data.size()));
}

}  // namespace
}  // namespace common::io
