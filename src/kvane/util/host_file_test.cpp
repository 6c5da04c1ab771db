#include "kvane/util/host_file.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <signal.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <thread>

#include "common/exception/error.h"

namespace kvane::util {
namespace {

using common::exception::MessageOf;

class HostFileTest : public ::testing::Test {
 protected:
  HostFileTest() {
    std::string pattern = ::testing::TempDir() + "kelvane-hostfile-XXXXXX";
    if (::mkdtemp(pattern.data()) == nullptr) ADD_FAILURE() << "mkdtemp failed";
    dir_ = pattern;
  }
  ~HostFileTest() override {
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  std::string Write(const std::string& name, const std::string& bytes) {
    const std::string path = dir_ + "/" + name;
    std::ofstream(path, std::ios::binary) << bytes;
    return path;
  }
  std::string dir_;
};

// What stands at the path decides, checked on what was opened: none of these
// may block, and each is named in its error.
TEST_F(HostFileTest, RefusesWhatIsNotARegularFileWithinTheCap) {
  const std::string fifo = dir_ + "/fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const std::string linkToFifo = dir_ + "/link-to-fifo";
  ASSERT_EQ(::symlink(fifo.c_str(), linkToFifo.c_str()), 0);
  const std::string socketPath = dir_ + "/socket";
  int sock = ::socket(AF_UNIX, SOCK_STREAM, 0);
  ASSERT_GE(sock, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", socketPath.c_str());
  ASSERT_EQ(::bind(sock, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  const std::string sparse = dir_ + "/sparse";
  Write("sparse", "");
  ASSERT_EQ(::truncate(sparse.c_str(), 1001), 0);
  struct Case {
    const char* name;
    std::string path;
    std::string wantErr;
  };
  const Case cases[] = {
      // A FIFO without a writer would hold a blocking open for good.
      {"fifo", fifo, "read " + fifo + ": not a regular file"},
      {"link to a fifo", linkToFifo, "read " + linkToFifo + ": not a regular file"},
      {"terminal-like device", "/dev/tty", "read /dev/tty: not a regular file"},
      {"endless device", "/dev/zero", "read /dev/zero: not a regular file"},
      {"directory", dir_, "read " + dir_ + ": not a regular file"},
      {"socket", socketPath, "open " + socketPath + ": No such device or address"},
      {"over the cap", sparse, "read " + sparse + ": larger than 1000 bytes"},
      {"missing", dir_ + "/missing", "open " + dir_ + "/missing: No such file or directory"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto [file, err] = OpenHostFile(c.path, 1000);
    EXPECT_EQ(file, nullptr);
    // /dev/tty without a controlling terminal fails the open instead.
    if (c.path == "/dev/tty" && err && err->Message().rfind("open /dev/tty:", 0) == 0) continue;
    EXPECT_EQ(MessageOf(err), c.wantErr);
  }
  ::close(sock);
}

TEST_F(HostFileTest, ReadsUpToTheCapAndNoFurther) {
  struct Case {
    const char* name;
    size_t size;
    bool refused;
  };
  const Case cases[] = {
      {"empty", 0, false},
      {"below the cap", 999, false},
      {"exactly the cap", 1000, false},
      {"one byte over", 1001, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string bytes(c.size, 'x');
    const std::string path = Write("file", bytes);
    auto [text, err] = ReadHostFile(path, 1000);
    if (c.refused) {
      EXPECT_EQ(MessageOf(err), "read " + path + ": larger than 1000 bytes");
      EXPECT_EQ(text, "");
    } else {
      EXPECT_EQ(err, nullptr);
      EXPECT_EQ(text, bytes);
    }
  }
}

// A file that was within the cap when opened and grows past it while read
// (kernel files report a size of 0 and are only known by reading them).
TEST_F(HostFileTest, AFileThatGrowsPastTheCapFailsTheRead) {
  const std::string path = Write("growing", std::string(600, 'a'));
  auto [file, err] = OpenHostFile(path, 1000);
  ASSERT_EQ(err, nullptr);
  std::ofstream(path, std::ios::binary | std::ios::app) << std::string(600, 'b');
  std::string out;
  EXPECT_EQ(MessageOf(file->Append(5000, out)), "read " + path + ": larger than 1000 bytes");
  EXPECT_EQ(out, std::string(600, 'a') + std::string(400, 'b'));
  // Nothing more comes after the refusal.
  char buf[16];
  size_t got = 1;
  EXPECT_NE(file->Read(buf, sizeof buf, got), nullptr);
  EXPECT_EQ(got, 0u);
}

TEST_F(HostFileTest, KernelFilesOfSizeZeroAreRead) {
  auto [file, err] = OpenHostFile("/proc/self/stat", 1 << 20);
  ASSERT_EQ(err, nullptr);
  std::string out;
  ASSERT_EQ(file->Append(1 << 20, out), nullptr);
  EXPECT_NE(out.find(") "), std::string::npos) << out;
}

TEST_F(HostFileTest, EntriesOfADirectoryAreNotFollowedThroughLinks) {
  Write("record", "USER=alice\n");
  ASSERT_EQ(::symlink("record", (dir_ + "/link").c_str()), 0);
  ASSERT_EQ(::mkfifo((dir_ + "/3.ref").c_str(), 0600), 0);
  int dirFd = ::open(dir_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(dirFd, 0);
  struct Case {
    const char* name;
    std::string wantErr;  // "" for the text read
  };
  const Case cases[] = {
      {"record", ""},
      {"link", "open " + dir_ + "/link: Too many levels of symbolic links"},
      {"3.ref", "read " + dir_ + "/3.ref: not a regular file"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto [file, err] = OpenHostFileAt(dirFd, c.name, dir_ + "/" + c.name, 100);
    if (!c.wantErr.empty()) {
      EXPECT_EQ(MessageOf(err), c.wantErr);
      continue;
    }
    ASSERT_EQ(err, nullptr);
    std::string out;
    EXPECT_EQ(file->Append(101, out), nullptr);
    EXPECT_EQ(out, "USER=alice\n");
  }
  ::close(dirFd);
}

// A file whose reads block or trickle, as a hung network or FUSE file's do:
// the read end of a pipe that the test writes to, read as a host file with
// reading's own helper and bounds.
class SlowFile {
 public:
  SlowFile() {
    if (::pipe(fds_) != 0) ADD_FAILURE() << "pipe failed";
  }
  ~SlowFile() {
    Release();
    if (trickler_.joinable()) trickler_.join();
  }
  std::unique_ptr<HostFile> Open(const HostReading& reading) {
    const int fd = fds_[0];
    fds_[0] = -1;
    return std::make_unique<HostFile>(fd, "/host/slow", 1 << 20, reading);
  }
  // Writes a byte every interval until released.
  void Trickle(std::chrono::milliseconds interval) {
    trickler_ = std::thread([this, interval] {
      while (!released_) {
        if (::write(fds_[1], "x", 1) != 1) break;
        std::this_thread::sleep_for(interval);
      }
    });
  }
  // Ends the file, so that no helper stays blocked after the test.
  void Release() {
    released_ = true;
    if (trickler_.joinable()) trickler_.join();
    if (fds_[1] >= 0) ::close(fds_[1]);
    fds_[1] = -1;
  }

 private:
  int fds_[2] = {-1, -1};
  std::atomic<bool> released_{false};
  std::thread trickler_;
};

// Reading a file that blocks or trickles ends with the run's bounds, names
// the file, keeps the first such read as the run's cut-short one, and every
// later read of the file fails at once.
TEST(HostFileBoundsTest, AReadThatBlocksOrTricklesEndsWithTheRun) {
  using std::chrono::milliseconds;
  struct Case {
    const char* name;
    bool trickle;
    bool stop;  // a stop signal, with the deadline far off
    std::string want;
  };
  const Case cases[] = {
      {"blocked at the deadline", false, false, "read /host/slow: the run's deadline passed"},
      {"trickling at the deadline", true, false, "read /host/slow: the run's deadline passed"},
      {"blocked, then a stop", false, true, "read /host/slow: stopped by signal SIGTERM"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    int stop[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, stop), 0);
    SlowFile slow;
    const auto start = common::io::Clock::now();
    const auto deadline = common::io::DeadlineAfter(start, milliseconds(c.stop ? 60000 : 400));
    HostReading reading{common::io::NewBlockingCalls(), common::io::RunBounds{deadline, stop[0]},
                        std::make_shared<Error>()};
    auto file = slow.Open(reading);
    if (c.trickle) slow.Trickle(milliseconds(20));
    std::thread signaller;
    if (c.stop) {
      signaller = std::thread([&] {
        std::this_thread::sleep_for(milliseconds(200));
        const unsigned char sig = SIGTERM;
        (void)!::write(stop[1], &sig, 1);
      });
    }
    std::string out;
    Error err = file->Append(1 << 20, out);
    const auto took = std::chrono::duration_cast<milliseconds>(common::io::Clock::now() - start);
    if (signaller.joinable()) signaller.join();
    EXPECT_EQ(MessageOf(err), c.want);
    EXPECT_GE(took, milliseconds(c.stop ? 200 : 400));
    EXPECT_LT(took, milliseconds(30000));
    // What trickled in before the end is kept; nothing of it is lost.
    if (c.trickle) {
      EXPECT_GT(out.size(), 0u);
    }
    EXPECT_EQ(MessageOf(*reading.CutShort), c.want);
    size_t got = 1;
    char buf[4];
    EXPECT_EQ(MessageOf(file->Read(buf, sizeof buf, got)), c.want);
    EXPECT_EQ(got, 0u);
    // A later file is refused at once, and is not the run's cut-short read.
    auto [other, openErr] = OpenHostFile("/proc/self/stat", 1 << 20, reading);
    EXPECT_EQ(other, nullptr);
    EXPECT_EQ(MessageOf(*reading.CutShort), c.want);
    EXPECT_NE(MessageOf(openErr).find("open /proc/self/stat: "), std::string::npos);
    ::close(stop[0]);
    ::close(stop[1]);
  }

  // A read not begun because the run had ended already is refused like a
  // command that would start then, and is no read the end cut short.
  HostReading late{common::io::NewBlockingCalls(),
                   common::io::RunBounds{common::io::Clock::now(), -1}, std::make_shared<Error>()};
  auto [text, err] = ReadHostFile("/proc/self/stat", 1 << 20, late);
  EXPECT_EQ(MessageOf(err), "open /proc/self/stat: the run's deadline passed");
  EXPECT_EQ(*late.CutShort, nullptr);
}

}  // namespace
}  // namespace kvane::util
