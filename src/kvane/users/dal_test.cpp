#include "kvane/users/dal.h"

#include <gtest/gtest.h>

#include <set>

#include "common/exception/error.h"
#include "kvane/util/testing.h"

namespace kvane::users {
namespace {

using common::exception::MakeError;
using kvane::util::testing::FakeUserUtil;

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
