#include "kvane/util/host_file.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>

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

}  // namespace
}  // namespace kvane::util
