#include "kvane/uptime/dal.h"

#include <gtest/gtest.h>

#include "common/env/testing.h"
#include "common/runtime/util/testing.h"
#include "kvane/util/testing.h"

namespace kvane::uptime {
namespace {

using common::env::testing::BashAnswer;
using common::env::testing::FakeEnv;
using common::exception::MakeError;
using common::runtime::util::ParseRFC3339;
using common::runtime::util::testing::ManualClock;
using kvane::util::testing::CapturedLog;
using kvane::util::testing::ScopedTimeZone;

Instant At(const char* rfc3339) {
  Instant t;
  EXPECT_TRUE(ParseRFC3339(rfc3339, t)) << rfc3339;
  return t;
}

struct ParseCase {
  std::string text;
  int64_t want;
  std::string error;  // "" for none, else the error's text
};

TEST(ParseUptimeFromProcTest, FirstNumberTruncated) {
  const ParseCase cases[] = {
      {"35.47 120.02", 35, ""},
      {"12.99 5.00", 12, ""},
      {"0.99 1", 0, ""},
      {"7 1", 7, ""},
      {"1.5e3 1", 1500, ""},
      {"-5.5 1", -5, ""},
      {"12", -1, "invalid uptime data: 12"},
      {"1 2 3", -1, "invalid uptime data: 1 2 3"},
      {"1  2", -1, "invalid uptime data: 1  2"},
      {"", -1, "invalid uptime data: "},
      {"abc 1", -1, "invalid number abc in uptime data"},
      {"12.5x 1", -1, "invalid number 12.5x in uptime data"},
      {" 1", -1, "invalid number  in uptime data"},
      {"inf 1", -1, "uptime inf out of range"},
      {"nan 1", -1, "uptime nan out of range"},
      {"1e300 1", -1, "uptime 1e300 out of range"},
  };
  for (const ParseCase& c : cases) {
    auto [seconds, err] = parseUptimeFromProc(c.text);
    EXPECT_EQ(seconds, c.want) << c.text;
    EXPECT_EQ(err ? err->Message() : "", c.error) << c.text;
  }
}

TEST(ParseUptimeFromUptimeCmdTest, BootMomentIsLocalTime) {
  const Instant now = At("2024-03-05T09:12:44Z");
  struct Case {
    const char* tz;
    std::string text;
    int64_t want;
    std::string error;
  };
  const Case cases[] = {
      {"UTC0", "2024-03-05 08:12:44", 3600, ""},
      {"UTC0", "2024-03-05 08:12:44\n", 3600, ""},
      // one hour east of UTC: the same wall-clock text is an hour earlier
      {"XYZ-1", "2024-03-05 09:12:44", 3600, ""},
      // booted 30 minutes ago east of UTC: never negative for that reason
      {"XYZ-1", "2024-03-05 09:42:44", 1800, ""},
      {"ABC+5", "2024-03-05 03:12:44", 3600, ""},
      {"UTC0", "2024-03-05 09:12:44", 0, ""},
      {"UTC0", "2024-03-05 09:12:45", -1, ""},
      {"UTC0", "2024-03-05 08:12", -1,
       "could not parse 2024-03-05 08:12 to time, error : cannot parse \"2024-03-05 08:12\" as "
       "YYYY-MM-DD HH:MM:SS"},
      {"UTC0", "up 3 days\n", -1,
       "could not parse up 3 days\n to time, error : cannot parse \"up 3 days\" as "
       "YYYY-MM-DD HH:MM:SS"},
  };
  for (const Case& c : cases) {
    ScopedTimeZone tz(c.tz);
    auto [seconds, err] = parseUptimeFromUptimeCmd(c.text, now);
    EXPECT_EQ(seconds, c.want) << c.tz << " " << c.text;
    EXPECT_EQ(err ? err->Message() : "", c.error) << c.tz << " " << c.text;
  }
}

TEST(ParseUptimeFromUptimeCmdTest, FractionBeforeBootTruncatesTowardZero) {
  ScopedTimeZone tz("UTC0");
  Instant now = At("2024-03-05T09:12:43.5Z");
  EXPECT_EQ(parseUptimeFromUptimeCmd("2024-03-05 09:12:44", now).first, 0);
  now = At("2024-03-05T09:12:44.999Z");
  EXPECT_EQ(parseUptimeFromUptimeCmd("2024-03-05 09:12:40", now).first, 4);
}

struct InfoCase {
  const char* name;
  BashAnswer proc;
  BashAnswer uptime;
  int64_t want;        // -1: no collection
  std::string error;   // Info's error text, "" for none
  std::string logged;  // a text the error log must hold, "" for no log at all
};

TEST(UptimeDalTest, ProcFirstThenUptimeCommand) {
  ScopedTimeZone tz("XYZ-1");
  const Instant now = At("2024-03-05T09:12:44.25Z");
  const InfoCase cases[] = {
      {"Proc", {"12.99 100.5", nullptr}, {"", MakeError("unused")}, 12, "", ""},
      {"ProcOneNumber",
       {"12.99", nullptr},
       {"2024-03-05 10:12:44", nullptr},
       0,
       "",
       "Command Execution failed failed to collect uptime using proc filesystem, error : invalid "
       "uptime data: 12.99. Collecting uptime using uptime -s"},
      {"ProcMissing",
       {"", MakeError("cat: /proc/uptime: No such file or directory\n")},
       {"2024-03-05 09:12:44", nullptr},
       3600,
       "",
       "error : cat: /proc/uptime: No such file or directory\\n. Collecting uptime using uptime "
       "-s"},
      {"ProcNegative",
       {"-3.0 1", nullptr},
       {"2024-03-05 09:12:44", nullptr},
       3600,
       "",
       "error : cat /proc/uptime gives a negative uptime of -3 s. Collecting"},
      {"BothFail",
       {"", MakeError("exit status 1")},
       {"", MakeError("exit status 127")},
       -1,
       "failed to collect uptime, error : exit status 127",
       "error : exit status 1."},
      {"FallbackUnparsable",
       {"x", nullptr},
       {"garbage", nullptr},
       -1,
       "failed to collect uptime, error : could not parse garbage to time, error : cannot parse "
       "\"garbage\" as YYYY-MM-DD HH:MM:SS",
       "invalid uptime data: x"},
      {"FallbackInTheFuture",
       {"x", nullptr},
       {"2024-03-05 11:00:00", nullptr},
       -1,
       "failed to collect uptime, error : uptime -s gives a boot time 2835 s in the future",
       "invalid uptime data: x"},
  };
  for (const InfoCase& c : cases) {
    auto env = std::make_shared<FakeEnv>();
    env->commands[kProcCommand] = c.proc;
    env->commands[kUptimeCommand] = c.uptime;
    CapturedLog log;
    DalImpl dal(env, log.get(), std::make_shared<ManualClock>(now));
    auto [collection, err] = dal.Info();
    EXPECT_EQ(err ? err->Message() : "", c.error) << c.name;
    if (c.logged.empty()) {
      EXPECT_EQ(log.text(), "") << c.name;
      EXPECT_EQ(env->ran, std::vector<std::string>{kProcCommand}) << c.name;
    } else {
      EXPECT_NE(log.text().find(c.logged), std::string::npos) << c.name << "\n" << log.text();
      EXPECT_NE(log.text().find("ERROR"), std::string::npos) << c.name;
    }
    if (c.want < 0) {
      EXPECT_EQ(collection, nullptr) << c.name;
      continue;
    }
    ASSERT_NE(collection, nullptr) << c.name;
    ASSERT_NE(collection->Uptime, nullptr);
    EXPECT_EQ(collection->Uptime->SystemUptime, c.want) << c.name;
  }
}

TEST(UptimeDalTest, RecordHoldsOnlyTheUptime) {
  const Instant now = At("2024-03-05T09:12:44.25+02:00");
  auto env = std::make_shared<FakeEnv>();
  env->commands[kProcCommand] = {"0.4 1", nullptr};
  CapturedLog log;
  auto [c, err] = DalImpl(env, log.get(), std::make_shared<ManualClock>(now)).Info();
  ASSERT_EQ(err, nullptr);
  ASSERT_NE(c, nullptr);
  ASSERT_TRUE(c->CreateTimeUTC.has_value());
  EXPECT_EQ(common::runtime::util::FormatRFC3339Nano(*c->CreateTimeUTC), "2024-03-05T07:12:44.25Z");
  EXPECT_EQ(c->CreatedBy, "/agent/plugin/kelvane");
  EXPECT_EQ(c->Name, "kelvane");
  EXPECT_EQ(c->Type, "kelvaneUptime");
  ASSERT_NE(c->Uptime, nullptr);
  EXPECT_EQ(c->Uptime->SystemUptime, 0);
  EXPECT_EQ(c->StartupStatus, nullptr);
  EXPECT_EQ(c->LastLoggedOnUser, nullptr);
  EXPECT_TRUE(c->LoggedOnUsers.empty());
  EXPECT_TRUE(c->EndpointID.empty() && c->PartnerID.empty() && c->ClientID.empty() &&
              c->SiteID.empty());
}

}  // namespace
}  // namespace kvane::uptime
