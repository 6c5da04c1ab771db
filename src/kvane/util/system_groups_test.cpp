#include "kvane/util/system_groups.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/env/testing.h"
#include "common/exception/exception.h"
#include "kvane/util/testing.h"

namespace kvane::util {
namespace {

using common::env::testing::BashAnswer;
using common::env::testing::FakeEnv;
using common::exception::MakeError;
using testing::CapturedLog;

TEST(IsLookupNameTest, RefusesWhatGetentWouldReadOtherwise) {
  struct Case {
    std::string name;
    bool ok;
  } cases[] = {
      {"wheel", true},
      {"domain admins@example.com", false},  // a blank: no name of the databases has one
      {"linux-admins@example.com", true},
      {"sudo2", true},
      {"10wheel", true},
      {"", false},
      {"-s", false},  // an option of getent
      {"--service=files", false},
      {"10", false},  // a numeric id, not a name
      {"wheel:x", false},
      {"a,b", false},
      {"tab\tname", false},
      {"line\nname", false},
      {std::string("nul\0x", 5), false},
      {std::string(256, 'g'), true},
      {std::string(257, 'g'), false},
  };
  for (const auto& c : cases) EXPECT_EQ(IsLookupName(c.name), c.ok) << c.name;
}

TEST(ParseGroupEntryTest, TakesTheNamedFourFieldLine) {
  auto wheel = ParseGroupEntry("wheel:x:10:alice,,bob,\n", "wheel");
  ASSERT_TRUE(wheel.has_value());
  EXPECT_EQ(wheel->Gid, "10");
  EXPECT_EQ(wheel->Members, (std::vector<std::string>{"alice", "bob"}));

  auto noMembers = ParseGroupEntry("wheel:*:10:", "wheel");
  ASSERT_TRUE(noMembers.has_value());
  EXPECT_TRUE(noMembers->Members.empty());

  auto later = ParseGroupEntry("other:x:1:mallory\nwheel:x:10:carol\n", "wheel");
  ASSERT_TRUE(later.has_value());
  EXPECT_EQ(later->Members, (std::vector<std::string>{"carol"}));

  EXPECT_FALSE(ParseGroupEntry("wheel:x:10:a:b\n", "wheel").has_value());
  EXPECT_FALSE(ParseGroupEntry("wheel:x:10\n", "wheel").has_value());
  EXPECT_FALSE(ParseGroupEntry("Wheel:x:10:alice\n", "wheel").has_value());
  EXPECT_FALSE(ParseGroupEntry("", "wheel").has_value());
}

TEST(ParsePrimaryGidTest, FourthOfSevenFields) {
  EXPECT_EQ(ParsePrimaryGid("dave:x:1001:10:Dave:/home/dave:/bin/bash\n", "dave"), "10");
  EXPECT_EQ(ParsePrimaryGid("dave:x:1001:10:Dave:/home/dave\n", "dave"), "");
  EXPECT_EQ(ParsePrimaryGid("davey:x:1001:10:Dave:/home/dave:/bin/bash\n", "dave"), "");
  EXPECT_EQ(ParsePrimaryGid("", "dave"), "");
}

std::vector<std::string> Getent(const char* db, const std::string& key) {
  return {"getent", db, "--", key};
}

// The system's databases of a RHEL-family host with a directory service:
// wheel lists alice and a directory user; admins is a directory group whose
// members have it as their primary group.
std::shared_ptr<FakeEnv> DirectoryHost() {
  auto env = std::make_shared<FakeEnv>();
  env->programs[Getent("group", "wheel")] = {"wheel:x:10:alice,ann@example.com\n", nullptr};
  env->programs[Getent("group", "admins")] = {"admins:*:50010:\n", nullptr};
  env->programs[Getent("group", "nosuch")] = {"", MakeError("exit status 2")};
  env->programs[Getent("passwd", "dave")] = {"dave:*:50001:50010:Dave:/home/dave:/bin/bash\n",
                                             nullptr};
  env->programs[Getent("passwd", "erin")] = {"erin:x:1002:1002::/home/erin:/bin/bash\n", nullptr};
  env->programs[Getent("passwd", "gone")] = {"", MakeError("exit status 2")};
  return env;
}

TEST(SystemUserUtilTest, MembersAndPrimaryGroupsFromTheDatabases) {
  auto env = DirectoryHost();
  CapturedLog log;
  systemUserUtilImpl util(env, log.get(), {"wheel", "nosuch", "admins"});
  EXPECT_TRUE(util.CheckIsAdmin("alice"));
  EXPECT_TRUE(util.CheckIsAdmin("ann@example.com"));
  EXPECT_TRUE(util.CheckIsAdmin("dave"));  // primary group admins
  EXPECT_FALSE(util.CheckIsAdmin("erin"));
  EXPECT_FALSE(util.CheckIsAdmin("gone"));
  EXPECT_FALSE(util.CheckIsAdmin("dave2"));  // unknown to the fake: exit status 127, logged
  EXPECT_TRUE(util.CheckIsAdmin("dave"));
  EXPECT_FALSE(util.CheckIsAdmin("erin"));
  EXPECT_FALSE(util.CheckIsAdmin(""));
  // Each group once, each name's primary group once, members never.
  EXPECT_EQ(env->ran, (std::vector<std::string>{"getent group -- wheel", "getent group -- nosuch",
                                                "getent group -- admins", "getent passwd -- dave",
                                                "getent passwd -- erin", "getent passwd -- gone",
                                                "getent passwd -- dave2"}));
  EXPECT_NE(log.text().find("Unable to find admin rights for user : dave2."), std::string::npos)
      << log.text();
  EXPECT_NE(log.text().find("getent passwd dave2: exit status 127"), std::string::npos)
      << log.text();
  EXPECT_EQ(log.text().find("user : erin"), std::string::npos) << log.text();
}

TEST(SystemUserUtilTest, NamesThatCouldChangeTheCommandAreNeverPassed) {
  auto env = DirectoryHost();
  CapturedLog log;
  systemUserUtilImpl util(env, log.get(), {"-s", "10", "wheel; id", "admins"});
  EXPECT_FALSE(util.CheckIsAdmin("-i"));
  EXPECT_FALSE(util.CheckIsAdmin("0"));
  EXPECT_TRUE(util.CheckIsAdmin("dave"));
  EXPECT_EQ(env->ran,
            (std::vector<std::string>{"getent group -- admins", "getent passwd -- dave"}));
  for (const char* name : {"\"-s\"", "\"10\"", "\"wheel; id\""}) {
    EXPECT_NE(log.text().find(std::string("administrator group ") + name), std::string::npos)
        << name << "\n"
        << log.text();
  }
}

TEST(SystemUserUtilTest, FailedGroupLookUpIsLoggedPerUserAndGrantsNothing) {
  auto env = DirectoryHost();
  env->programs[Getent("group", "wheel")] = {
      "", MakeError("command timed out after 10 s and was killed")};
  CapturedLog log;
  systemUserUtilImpl util(env, log.get(), {"wheel", "admins"});
  EXPECT_FALSE(util.CheckIsAdmin("alice"));
  EXPECT_FALSE(util.CheckIsAdmin("alice"));
  EXPECT_TRUE(util.CheckIsAdmin("dave"));  // the other group still counts
  EXPECT_EQ(env->Runs("getent group -- wheel"), 1);
  const std::string& text = log.text();
  const std::string line = "Unable to find admin rights for user : alice.";
  size_t first = text.find(line);
  ASSERT_NE(first, std::string::npos) << text;
  EXPECT_EQ(text.find(line, first + line.size()), std::string::npos) << "logged twice: " << text;
  EXPECT_NE(text.find("getent group wheel: command timed out"), std::string::npos) << text;
}

TEST(SystemUserUtilTest, PrimaryGroupLookUpsAreCapped) {
  auto env = DirectoryHost();
  for (size_t i = 0; i <= kMaxPrimaryGroupLookups; ++i) {
    std::string user = "u" + std::to_string(i);
    env->programs[Getent("passwd", user)] = {user + ":x:2000:50010::/home/u:/bin/sh\n", nullptr};
  }
  CapturedLog log;
  systemUserUtilImpl util(env, log.get(), {"admins"});
  for (size_t i = 0; i < kMaxPrimaryGroupLookups; ++i) {
    EXPECT_TRUE(util.CheckIsAdmin("u" + std::to_string(i))) << i;
  }
  std::string last = "u" + std::to_string(kMaxPrimaryGroupLookups);
  EXPECT_FALSE(util.CheckIsAdmin(last));
  EXPECT_EQ(env->Runs("getent passwd -- " + last), 0);
  EXPECT_NE(log.text().find("primary groups are looked up for 32 user names at most"),
            std::string::npos)
      << log.text();
}

TEST(SystemUserUtilTest, NoGroupsNoLookUps) {
  auto env = DirectoryHost();
  CapturedLog log;
  systemUserUtilImpl util(env, log.get(), {});
  EXPECT_FALSE(util.CheckIsAdmin("alice"));
  EXPECT_TRUE(env->ran.empty());
  EXPECT_EQ(log.text(), "");
}

}  // namespace
}  // namespace kvane::util
