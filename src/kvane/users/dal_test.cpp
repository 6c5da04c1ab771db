#include "kvane/users/dal.h"

#include <gtest/gtest.h>
#include <utmp.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <set>

#include "common/exception/error.h"
#include "kvane/util/test_support.h"

namespace kvane::users {
namespace {

namespace fs = std::filesystem;
using common::exception::MakeError;

// One utmp record in the C library's layout. Texts are copied with strncpy,
// so a text as wide as its field carries no closing zero byte.
std::string Record(short type, const char* user, const char* line, const char* host,
                   int32_t start) {
  struct utmp u;
  std::memset(&u, 0, sizeof u);
  u.ut_type = type;
  u.ut_pid = 4242;
  std::strncpy(u.ut_user, user, sizeof u.ut_user);
  std::strncpy(u.ut_line, line, sizeof u.ut_line);
  std::strncpy(u.ut_host, host, sizeof u.ut_host);
  u.ut_tv.tv_sec = start;
  return std::string(reinterpret_cast<const char*>(&u), sizeof u);
}

const std::string kFullWidthUser(sizeof(utmp::ut_user), 'u');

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
           Record(USER_PROCESS, "alice", "pts/0", "10.0.0.1", 86400) +
           Record(DEAD_PROCESS, "", "pts/2", "", 102) +
           Record(USER_PROCESS, "bob", "tty2", "", 200),
       {{"alice", "pts/0", "10.0.0.1", 86400}, {"bob", "tty2", "", 200}}},
      {"FullWidthUser",
       Record(USER_PROCESS, kFullWidthUser.c_str(), "pts/3", "h", 7),
       {{kFullWidthUser, "pts/3", "h", 7}}},
      {"TextEndsAtZeroByte", noise, {{"carol", "pts/9", "", 5}}},
      {"OnlyBootAndLogin",
       Record(BOOT_TIME, "reboot", "~", "", 1) + Record(LOGIN_PROCESS, "LOGIN", "tty1", "", 2),
       {}},
      {"TrailingPartialRecordIgnored",
       Record(USER_PROCESS, "alice", "pts/0", "", 1) +
           Record(USER_PROCESS, "bob", "pts/1", "", 2).substr(0, 100),
       {{"alice", "pts/0", "", 1}}},
      {"ShorterThanOneRecord", std::string(sizeof(struct utmp) - 1, '\x07'), {}},
      {"NegativeTime", Record(USER_PROCESS, "old", "tty1", "", -1), {{"old", "tty1", "", -1}}},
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

class ScopedHostVar {
 public:
  explicit ScopedHostVar(const char* value) {
    const char* old = std::getenv("HOST_VAR");
    had_ = old != nullptr;
    if (had_) old_ = old;
    if (value) {
      ::setenv("HOST_VAR", value, 1);
    } else {
      ::unsetenv("HOST_VAR");
    }
  }
  ~ScopedHostVar() {
    if (had_) {
      ::setenv("HOST_VAR", old_.c_str(), 1);
    } else {
      ::unsetenv("HOST_VAR");
    }
  }

 private:
  bool had_ = false;
  std::string old_;
};

TEST(UtmpFileTest, PathFollowsHostVar) {
  struct Case {
    const char* hostVar;
    const char* want;
  };
  for (const Case& c : {Case{nullptr, "/var/run/utmp"}, Case{"", "/var/run/utmp"},
                        Case{"/srv/fixture", "/srv/fixture/run/utmp"}}) {
    ScopedHostVar hv(c.hostVar);
    EXPECT_EQ(UtmpPath(), c.want);
  }
}

TEST(UtmpFileTest, ReadsTheFileUnderHostVarOrReportsTheOpenError) {
  std::string dir = ::testing::TempDir() + "kelvane-utmp-XXXXXX";
  ASSERT_NE(::mkdtemp(dir.data()), nullptr);
  ScopedHostVar hv(dir.c_str());

  auto [none, missing] = getLoggedonUsers();
  EXPECT_TRUE(none.empty());
  ASSERT_NE(missing, nullptr);
  EXPECT_EQ(missing->Message(), "open " + dir + "/run/utmp: No such file or directory");

  fs::create_directories(dir + "/run");
  std::ofstream(dir + "/run/utmp", std::ios::binary)
      << Record(BOOT_TIME, "reboot", "~", "", 1) + Record(USER_PROCESS, "alice", "pts/0", "", 2);
  auto [sessions, err] = getLoggedonUsers();
  EXPECT_EQ(err, nullptr);
  EXPECT_EQ(sessions, (std::vector<Session>{{"alice", "pts/0", "", 2}}));
  fs::remove_all(dir);
}

TEST(UtmpFileTest, CheckedInFixtureHasTheRealLayout) {
  // Written by utmpdump (tests/fixtures/make_utmp.sh), not by this code.
  auto [sessions, err] =
      ReadUtmp((fs::path(KELVANE_TEST_DATA).parent_path() / "fixtures/host/run/utmp").string());
  ASSERT_EQ(err, nullptr);
  const std::vector<Session> want = {
      {"alice", "pts/0", "10.0.0.1", 1709629200},
      {"alice", "pts/1", "10.0.0.2", 1709631000},
      {"averyveryverylongusername_32char", "pts/3", "host.example", 1709633730},
  };
  EXPECT_EQ(sessions, want);
}

// Answers the administrator check from a list and records who was checked.
class FakeUserUtil : public kvane::util::UserUtil {
 public:
  explicit FakeUserUtil(std::set<std::string> admins) : admins_(std::move(admins)) {}
  bool CheckIsAdmin(const std::string& user) override {
    checked.push_back(user);
    return admins_.count(user) > 0;
  }
  std::vector<std::string> checked;

 private:
  std::set<std::string> admins_;
};

TEST(UsersDalTest, OneRecordPerSession) {
  auto admins = std::make_shared<FakeUserUtil>(std::set<std::string>{"alice"});
  kvane::util::testing::CapturedLog log;
  DalImpl dal(nullptr, admins, log.get(), [] {
    return std::pair<std::vector<Session>, Error>({{"alice", "pts/0", "10.0.0.1", 86400},
                                                   {"bob", "tty1", "", 0},
                                                   {"alice", "pts/1", "", 90000}},
                                                  nullptr);
  });
  auto [users, err] = dal.Info();
  ASSERT_EQ(err, nullptr);
  ASSERT_EQ(users.size(), 3u);
  struct Want {
    std::string user, session, logon;
    bool admin;
  };
  const Want want[] = {{"alice", "pts/0", "1970-01-02T00:00:00Z", true},
                       {"bob", "tty1", "1970-01-01T00:00:00Z", false},
                       {"alice", "pts/1", "1970-01-02T01:00:00Z", true}};
  for (size_t i = 0; i < 3; ++i) {
    const auto& u = users[i];
    EXPECT_EQ(u.Username, want[i].user);
    EXPECT_EQ(u.SessionID, want[i].session);
    EXPECT_EQ(u.Status, "Active");
    EXPECT_EQ(u.SessionName, "");
    EXPECT_EQ(u.Client, "");  // the remote host is not reported
    EXPECT_EQ(u.IsAdmin, want[i].admin);
    ASSERT_TRUE(u.LogonTime.has_value());
    EXPECT_EQ(common::runtime::util::FormatRFC3339Nano(*u.LogonTime), want[i].logon);
  }
  EXPECT_EQ(admins->checked, (std::vector<std::string>{"alice", "bob", "alice"}));
  EXPECT_EQ(log.text(), "");
}

TEST(UsersDalTest, NoSessionsOrSourceFailure) {
  struct Case {
    const char* name;
    Error err;
  };
  for (const Case& c :
       {Case{"Empty", nullptr},
        Case{"Failure", MakeError("open /var/run/utmp: No such file or directory")}}) {
    auto admins = std::make_shared<FakeUserUtil>(std::set<std::string>{});
    DalImpl dal(nullptr, admins, nullptr,
                [&] { return std::pair<std::vector<Session>, Error>({}, c.err); });
    auto [users, err] = dal.Info();
    EXPECT_TRUE(users.empty()) << c.name;
    EXPECT_EQ(err, c.err) << c.name;
    EXPECT_TRUE(admins->checked.empty());
  }
}

}  // namespace
}  // namespace kvane::users
