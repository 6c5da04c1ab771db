#include "kvane/users/utmp.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utmp.h>

#include <cstring>

#include "kvane/users/test_records.h"

namespace kvane::users {
namespace {

using testing::Record;
using testing::ScratchDir;

const std::string kFullWidthUser(sizeof(utmp::ut_user), 'u');

// The utmp layout differs between architectures: x86_64 keeps 32-bit
// ut_session and ut_tv (384-byte records), arm64 has 64-bit ones (400 bytes).
// The checked-in files of each layout were written by that architecture's own
// utmpdump (tests/fixtures/make_utmp.sh); the tests read the layout of the
// architecture they are built for.
#if defined(__x86_64__)
constexpr size_t kArchRecord = 384;
#define KELVANE_UTMP_ARCH "amd64"
#define KELVANE_UTMP_SUFFIX ""
#elif defined(__aarch64__)
constexpr size_t kArchRecord = 400;
#define KELVANE_UTMP_ARCH "arm64"
#define KELVANE_UTMP_SUFFIX ".arm64"
#else
#error "no utmp fixture of this architecture's layout"
#endif

TEST(ParseUtmpTest, OnlyUserProcessesInFileOrder) {
  std::string noise = Record(USER_PROCESS, "carol", "pts/9", "", 5);
  // Text after the first zero byte of a field is not part of it.
  std::memcpy(noise.data() + offsetof(struct utmp, ut_user) + 6, "junk", 4);
  struct Case {
    const char* name;
    std::string bytes;
    std::vector<Session> want;
  };
  const Case cases[] = {
      {"Empty", "", {}},
      {"Mixed",
       Record(BOOT_TIME, "reboot", "~", "6.1.0", 100) +
           Record(LOGIN_PROCESS, "LOGIN", "tty1", "", 101) +
           Record(USER_PROCESS, "alice", "pts/0", "10.0.0.1", 86400, 17) +
           Record(DEAD_PROCESS, "", "pts/2", "", 102) +
           Record(USER_PROCESS, "bob", "tty2", "", 200, 18),
       {{"alice", "pts/0", "10.0.0.1", 86400, 17}, {"bob", "tty2", "", 200, 18}}},
      {"FullWidthUser",
       Record(USER_PROCESS, kFullWidthUser.c_str(), "pts/3", "h", 7),
       {{kFullWidthUser, "pts/3", "h", 7, 4242}}},
      {"TextEndsAtZeroByte", noise, {{"carol", "pts/9", "", 5, 4242}}},
      {"OnlyBootAndLogin",
       Record(BOOT_TIME, "reboot", "~", "", 1) + Record(LOGIN_PROCESS, "LOGIN", "tty1", "", 2),
       {}},
      {"TrailingPartialRecordIgnored",
       Record(USER_PROCESS, "alice", "pts/0", "", 1) +
           Record(USER_PROCESS, "bob", "pts/1", "", 2).substr(0, 100),
       {{"alice", "pts/0", "", 1, 4242}}},
      {"ShorterThanOneRecord", std::string(sizeof(struct utmp) - 1, '\x07'), {}},
      {"NegativeTime",
       Record(USER_PROCESS, "old", "tty1", "", -1),
       {{"old", "tty1", "", -1, 4242}}},
  };
  for (const Case& c : cases) EXPECT_EQ(ParseUtmp(c.bytes), c.want) << c.name;
}

TEST(ParseUtmpTest, GarbageNeverReadsPastItsInput) {
  // A user-process type followed by bytes that are never zero: every text
  // fills its field and carries no closing zero byte.
  std::string record = std::string("\x07\x00", 2) + std::string(sizeof(struct utmp) - 2, 'x');
  std::vector<Session> got = ParseUtmp(record + record + record + record.substr(0, 17));
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0].User, std::string(sizeof(utmp::ut_user), 'x'));
  EXPECT_EQ(got[0].Line, std::string(sizeof(utmp::ut_line), 'x'));
  EXPECT_EQ(got[0].Host, std::string(sizeof(utmp::ut_host), 'x'));
  std::string random(5000, '\0');
  uint32_t x = 12345;
  for (char& ch : random) {
    x = x * 1103515245u + 12345u;
    ch = static_cast<char>(x >> 24);
  }
  for (size_t len = 0; len < random.size(); len += 97)
    ParseUtmp(std::string_view(random).substr(0, len));
}

TEST(UtmpFileTest, ReadsWholeFileAcrossChunks) {
  // More records than one read takes, with a partial record at the end.
  ScratchDir dir;
  std::string bytes;
  std::vector<Session> want;
  for (int i = 0; i < 400; ++i) {
    const std::string user = "u" + std::to_string(i);
    bytes += Record(i % 3 ? USER_PROCESS : DEAD_PROCESS, user.c_str(), "pts/1", "", i, i + 100);
    if (i % 3) want.push_back({user, "pts/1", "", i, i + 100});
  }
  bytes += Record(USER_PROCESS, "tail", "pts/2", "", 1).substr(0, 200);
  auto [sessions, err] = ReadUtmp(dir.Write("utmp", bytes));
  ASSERT_EQ(err, nullptr);
  EXPECT_EQ(sessions, want);
}

TEST(UtmpFileTest, RefusesWhatIsNotABoundedRegularFile) {
  ScratchDir dir;
  const std::string fifo = dir.path() + "/fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const std::string huge = dir.Write("huge", "");
  ASSERT_EQ(::truncate(huge.c_str(), kMaxUtmpBytes + 1), 0);  // sparse: no blocks used
  const std::string atCap = dir.Write("at-cap", Record(USER_PROCESS, "alice", "pts/0", "", 9, 5));
  ASSERT_EQ(::truncate(atCap.c_str(), kMaxUtmpBytes), 0);
  struct Case {
    std::string path;
    std::string wantErr;  // empty: no error
  };
  const Case cases[] = {
      // A FIFO without a writer would block a plain open and then the read.
      {fifo, "read " + fifo + ": not a regular file"},
      {"/dev/zero", "read /dev/zero: not a regular file"},
      {dir.path(), "read " + dir.path() + ": not a regular file"},
      {huge, "read " + huge + ": larger than 67108864 bytes"},
      {dir.path() + "/missing", "open " + dir.path() + "/missing: No such file or directory"},
      {atCap, ""},
  };
  for (const Case& c : cases) {
    auto [sessions, err] = ReadUtmp(c.path);
    if (c.wantErr.empty()) {
      EXPECT_EQ(err, nullptr) << c.path;
      EXPECT_EQ(sessions, (std::vector<Session>{{"alice", "pts/0", "", 9, 5}})) << c.path;
    } else {
      ASSERT_NE(err, nullptr) << c.path;
      EXPECT_EQ(err->Message(), c.wantErr);
      EXPECT_TRUE(sessions.empty()) << c.path;
    }
  }
}

TEST(UtmpFileTest, CheckedInFixtureHasTheRealLayout) {
  // Written by utmpdump (tests/fixtures/make_utmp.sh), not by this code.
  auto [sessions, err] = ReadUtmp(KELVANE_TEST_DATA "/host/run/utmp" KELVANE_UTMP_SUFFIX);
  ASSERT_EQ(err, nullptr);
  const std::vector<Session> want = {
      {"alice", "pts/0", "10.0.0.1", 1709629200, 1234},
      {"alice", "pts/1", "10.0.0.2", 1709631000, 1300},
      {"averyveryverylongusername_32char", "pts/3", "host.example", 1709633730, 1500},
  };
  EXPECT_EQ(sessions, want);
}

TEST(UtmpFileTest, ReadsRecordsOfTheBuiltArchitecturesLayout) {
  // tests/fixtures/utmp/sessions.txt: boot, login, root on tty2, alice over
  // ssh, a dead pts/1 and a session started after 2038-01-19T03:14:07Z, which
  // only a 64-bit ut_tv holds (x86_64's 32-bit field wraps it to 1901).
  const std::string path = KELVANE_TEST_DATA "/utmp/sessions." KELVANE_UTMP_ARCH;
  struct stat st;
  ASSERT_EQ(::stat(path.c_str(), &st), 0) << path;
  ASSERT_EQ(sizeof(struct utmp), kArchRecord);
  EXPECT_EQ(static_cast<size_t>(st.st_size), 6 * kArchRecord) << path;
  auto [sessions, err] = ReadUtmp(path);
  ASSERT_EQ(err, nullptr);
  const int64_t after2038 = kArchRecord == 400 ? int64_t{2147483648} : int64_t{-2147483648};
  const std::vector<Session> want = {
      {"root", "tty2", "", 1797457681, 701},
      {"alice", "pts/0", "203.0.113.9", 1797458733, 1734},
      {"a-user-name-thirty-two-chars-wid", "pts/2", "host.example.org", after2038, 2147483},
  };
  EXPECT_EQ(sessions, want);
}

}  // namespace
}  // namespace kvane::users
