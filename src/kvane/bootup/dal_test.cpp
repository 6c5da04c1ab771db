/*
 * Tests the boot-time collector against a FakeEnv and a CapturedLog. FakeEnv answers each command
 * string with canned output and error, and lists in ran the commands it was asked for. CapturedLog
 * keeps what is logged. The parse tests fix which texts give a time, none, or an error, under a
 * ScopedTimeZone so local wall-clock times map to known UTC moments. The Info tests check the
 * fallback order, the commands run, the count-form retry, the rejection of future times against a
 * ManualClock, and when the kernel record is used.
 */
#include "kvane/bootup/dal.h"

#include <gtest/gtest.h>

#include <optional>

#include "common/env/testing.h"
#include "common/runtime/util/testing.h"
#include "kvane/util/testing.h"

namespace kvane::bootup {
namespace {

using common::env::testing::FakeEnv;
using common::exception::MakeError;
using kvane::util::testing::CapturedLog;
using kvane::util::testing::ScopedTimeZone;

// One hour east of UTC, no daylight saving.
constexpr const char* kPlusOne = "XYZ-1";

// Folds a result into one comparable string: "error: " and the message, "none" for no time,
// otherwise the time in RFC 3339. An error is shown even when a time is also present.
std::string Show(const BootTime& t) {
  if (t.second) return "error: " + t.second->Message();
  if (!t.first) return "none";
  return common::runtime::util::FormatRFC3339Nano(*t.first);
}

struct ParseCase {
  const char* name;
  std::string output;
  std::string want;  // RFC 3339 UTC, "none", or "error: " and the start of the text
};

// Expected errors are prefixes of the shown text, so a case may name only the start of a long
// message. Any other expectation must match exactly.
void ExpectParsed(const ParseCase& c, const BootTime& got) {
  std::string shown = Show(got);
  if (c.want.starts_with("error: ")) {
    EXPECT_EQ(shown.substr(0, c.want.size()), c.want) << c.name;
  } else {
    EXPECT_EQ(shown, c.want) << c.name;
  }
}

// kPlusOne puts local time one hour ahead of UTC, so each expected moment is the wall-clock time
// minus an hour. AcrossMidnight shows that the subtraction carries back across the day and the
// year.
TEST(ParseWhoBootTimeTest, LocalWallClockToUTC) {
  ScopedTimeZone tz(kPlusOne);
  // Seconds, trailing words, month names and translated prefixes are all refused. Only a date with
  // hours and minutes is accepted, and a calendar date that cannot exist is reported by the field
  // that is out of range.
  const ParseCase cases[] = {
      {"SystemBootLine", "         system boot  2024-03-05 08:12", "2024-03-05T07:12:00Z"},
      {"WithoutPrefix", "2024-03-05 08:12\n", "2024-03-05T07:12:00Z"},
      {"OneDigitHour", "system boot 2024-03-05 8:12", "2024-03-05T07:12:00Z"},
      {"AcrossMidnight", "system boot  2024-01-01 00:30", "2023-12-31T23:30:00Z"},
      {"Empty", "", "none"},
      {"OnlyBlanks", " \n\t", "none"},
      {"MonthName", "system boot  Mar  5 08:12", "error: cannot parse"},
      // Translated by a child that ran in the agent's locale: never a time,
      // so the history answers instead.
      {"German", "         Systemstart  2024-03-05 08:12", "error: cannot parse"},
      {"French", "         démarrage système 2024-03-05 08:12", "error: cannot parse"},
      {"TrailingText", "system boot  2024-03-05 08:12 extra", "error: cannot parse"},
      {"Seconds", "system boot  2024-03-05 08:12:44", "error: cannot parse"},
      {"PrefixOnly", "system boot", "error: cannot parse"},
      {"NoSuchDay", "system boot  2023-02-29 08:12",
       "error: parsing time \"2023-02-29 08:12\": day out of range"},
      {"NoSuchHour", "system boot  2024-03-05 24:00",
       "error: parsing time \"2024-03-05 24:00\": hour out of range"},
      {"NoSuchMonth", "system boot  2024-13-05 08:00",
       "error: parsing time \"2024-13-05 08:00\": month out of range"},
      {"LeapDay", "system boot  2024-02-29 08:12", "2024-02-29T07:12:00Z"},
  };
  for (const ParseCase& c : cases) ExpectParsed(c, ParseWhoBootTime(c.output));
}

// The same text read in three zones. In POSIX form "ABC+5" is five hours west of UTC, so 08:12
// local is 13:12Z.
TEST(ParseWhoBootTimeTest, ZoneDecidesTheUTCMoment) {
  const std::string text = "system boot  2024-03-05 08:12";
  struct Case {
    const char* tz;
    const char* want;
  };
  for (const Case& c : {Case{"UTC0", "2024-03-05T08:12:00Z"}, Case{"XYZ-1", "2024-03-05T07:12:00Z"},
                        Case{"ABC+5", "2024-03-05T13:12:00Z"}}) {
    ScopedTimeZone tz(c.tz);
    EXPECT_EQ(Show(ParseWhoBootTime(text)), c.want) << c.tz;
  }
}

// The closing line carries a later date than the reboot entry, so each passing case proves that
// the entry line, not the closing line, supplied the time.
TEST(ParseLastBootTimeTest, FirstHistoryDateToUTC) {
  ScopedTimeZone tz(kPlusOne);
  const std::string closing = "wtmp begins Tue May 20 00:00:00 2025";
  // A kernel release such as "5.15.0-91-generic" precedes the date without matching the pattern.
  // Text that matches the pattern but not the ANSI C layout is refused by ParseANSIC, as with full
  // day names or three blanks before the day.
  const ParseCase cases[] = {
      {"KernelVersionIsNoDate",
       "reboot   system boot  5.15.0-91-generic Tue Mar  5 08:12:44 2024   still running\n\n" +
           closing,
       "2024-03-05T07:12:44Z"},
      {"TwoDigitDay",
       "reboot   system boot  6.1.0-18-amd64 Fri Mar 15 08:12:44 2024 - Fri Mar 15 09:00:01 2024  "
       "(00:47)\n\n" +
           closing,
       "2024-03-15T07:12:44Z"},
      {"SingleBlankBeforeOneDigitDay", "reboot system boot 6.1 Tue Mar 5 08:12:44 2024",
       "2024-03-05T07:12:44Z"},
      {"AnyLetterCase", "reboot system boot 6.1 tue MAR  5 08:12:44 2024", "2024-03-05T07:12:44Z"},
      {"NoDateAnywhere", "reboot   system boot  6.1.0",
       "error: unable to locate date with ANSIC date format : " + std::string(kANSICDatePattern) +
           " in result : reboot   system boot  6.1.0"},
      {"UnknownOutput", "last: cannot open /var/log/wtmp\n" + closing,
       "error: unable to locate date"},
      {"WordsThatAreNoNames", "reboot system boot 6.1 Foo Bar  5 08:12:44 2024",
       "error: cannot parse \"Foo Bar  5 08:12:44 2024\""},
      {"LongWords", "reboot system boot Tuesday March 5 08:12:44 2024", "error: cannot parse"},
      {"NoSuchHour", "reboot x Tue Mar  5 25:12:44 2024",
       "error: parsing time \"Tue Mar  5 25:12:44 2024\": hour out of range"},
      {"ThreeBlanksBeforeDay", "reboot x Tue Mar   5 08:12:44 2024", "error: cannot parse"},
      {"HugeNumbers", "reboot x Tue Mar 99999999999999999999 8:1:4 2024", "error: cannot parse"},
      // The database-backed last: a reboot entry before its closing line.
      {"DatabaseReboot",
       "reboot   system boot  6.1.0-18-amd64   Tue Mar  5 08:12:44 2024   still running\n\n"
       "wtmpdb begins Tue Mar  5 08:12:44 2024",
       "2024-03-05T07:12:44Z"},
      // A closing line translated by a child that ran in the agent's locale.
      {"RebootBeforeGermanClosing",
       "reboot   system boot  6.1.0            Tue Mar  5 08:12:44 2024   still running\n\n"
       "wtmp beginnt Mon Mar  4 10:00:00 2024",
       "2024-03-05T07:12:44Z"},
  };
  for (const ParseCase& c : cases) ExpectParsed(c, ParseLastBootTime(c.output));
  // Each of these outputs must give neither a time nor an error.
  for (const auto& c : kvane::util::testing::EntrylessHistories()) {
    EXPECT_EQ(Show(ParseLastBootTime(c.output)), "none") << c.name;
  }
}

// lastRuns says whether kLastCommand must follow kWhoCommand among the commands the fake ran.
struct InfoCase {
  const char* name;
  common::env::testing::BashAnswer who;
  common::env::testing::BashAnswer last;
  std::string want;  // as Show prints the status and error
  bool lastRuns;
};

// With no kernel source, the history is asked only when who yields no usable time. Blank, failing
// and unparsable who output all fall through. In BothFail only the history's error is reported.
TEST(BootDalTest, WhoFirstThenHistory) {
  ScopedTimeZone tz(kPlusOne);
  const std::string reboot = "reboot   system boot  6.1.0 Tue Mar  5 08:12:44 2024   still running";
  const InfoCase cases[] = {
      {"WhoAnswers",
       {"system boot  2024-03-05 08:12", nullptr},
       {reboot, nullptr},
       "2024-03-05T07:12:00Z",
       false},
      {"WhoSilent", {"", nullptr}, {reboot, nullptr}, "2024-03-05T07:12:44Z", true},
      {"WhoFails",
       {"", MakeError("exit status 1")},
       {reboot, nullptr},
       "2024-03-05T07:12:44Z",
       true},
      {"WhoUnparsable",
       {"system boot  Mar  5 08:12", nullptr},
       {reboot, nullptr},
       "2024-03-05T07:12:44Z",
       true},
      {"BothFail",
       {"", MakeError("who broke")},
       {"", MakeError("last: cannot open /var/log/wtmp\n")},
       "error: last: cannot open /var/log/wtmp\n",
       true},
      {"NoBootAnywhere",
       {"", nullptr},
       {"wtmp begins Tue May 20 00:00:00 2025", nullptr},
       "none",
       true},
      {"HistorySilent", {"", nullptr}, {"", nullptr}, "none", true},
      {"HistoryGarbage", {"", nullptr}, {"garbage", nullptr}, "error: unable to locate date", true},
  };
  for (const InfoCase& c : cases) {
    auto env = std::make_shared<FakeEnv>();
    env->commands[kWhoCommand] = c.who;
    env->commands[kLastCommand] = c.last;
    // The log keeps INFO and above, so the debug lines from execute are not captured and the text
    // must stay empty.
    CapturedLog log(common::runtime::logger::INFO());
    DalImpl dal(env, log.get(), KernelSource{});
    auto [status, err] = dal.Info();
    // Rebuilds a BootTime from the status so ExpectParsed can compare it like a parse result.
    BootTime got{status ? status->LastBootUpTimeUTC : std::nullopt, err};
    ExpectParsed({c.name, "", c.want}, got);
    if (status) {
      EXPECT_TRUE(status->LastBootUpTimeUTC.has_value()) << c.name;
    }
    // The fake must have been asked for who first, and for the history only when lastRuns is set.
    std::vector<std::string> wantRan{kWhoCommand};
    if (c.lastRuns) wantRan.push_back(kLastCommand);
    EXPECT_EQ(env->ran, wantRan) << c.name;
    // The collector itself never logs above debug level.
    EXPECT_EQ(log.text(), "") << c.name;
  }
}

// Releases of the database-backed last that know no "-1" reject it like this
// (the usage text follows on standard error) and take "-n 1".
const std::string kRejected =
    "last: invalid option -- '1'\nUsage: wtmpdb [command] [options]\nCommands: last, boot, "
    "boottime, rotate, shutdown\n";

// The count-form command runs only after the first history command fails with the rejection text,
// and then only once. Its answer is the result, whether a time, an empty database or its own
// error.
TEST(BootDalTest, CountFormRetriedOnceWhenRejected) {
  ScopedTimeZone tz(kPlusOne);
  struct Case {
    const char* name;
    common::env::testing::BashAnswer first;
    std::optional<common::env::testing::BashAnswer> retry;  // none: not run
    std::string want;
  };
  const Case cases[] = {
      {"RetryAnswers",
       {"", MakeError(kRejected)},
       common::env::testing::BashAnswer{
           "reboot   system boot  6.1.0            Tue Mar  5 08:12:44 2024   still running\n\n"
           "wtmpdb begins Tue Mar  5 08:12:44 2024",
           nullptr},
       "2024-03-05T07:12:44Z"},
      {"RetryEmptyDatabase",
       {"", MakeError(kRejected)},
       common::env::testing::BashAnswer{"wtmpdb has no entries", nullptr},
       "none"},
      // A release that does not filter by user either: its error stands.
      {"RetryFails",
       {"", MakeError(kRejected)},
       common::env::testing::BashAnswer{"", MakeError("Unexpected argument: reboot\n")},
       "error: Unexpected argument: reboot\n"},
      {"OtherFailureNotRetried",
       {"", MakeError("last: cannot open /var/log/wtmp: No such file or directory\n")},
       std::nullopt,
       "error: last: cannot open /var/log/wtmp"},
  };
  for (const Case& c : cases) {
    auto env = std::make_shared<FakeEnv>();
    env->commands[kWhoCommand] = {"", nullptr};
    env->commands[kLastCommand] = c.first;
    if (c.retry) env->commands[kLastCountCommand] = *c.retry;
    CapturedLog log(common::runtime::logger::INFO());
    auto [status, err] = DalImpl(env, log.get(), KernelSource{}).Info();
    ExpectParsed({c.name, "", c.want}, {status ? status->LastBootUpTimeUTC : std::nullopt, err});
    // wantRan also proves that no third history command runs for an unrelated failure.
    std::vector<std::string> wantRan{kWhoCommand, kLastCommand};
    if (c.retry) wantRan.push_back(kLastCountCommand);
    EXPECT_EQ(env->ran, wantRan) << c.name;
    EXPECT_EQ(log.text(), "") << c.name;
  }
}

// A boot time up to a minute ahead of the clock is taken (the clock may
// have been set back a little since); one further ahead is no boot time:
// the next source is asked, and a warning names the one set aside.
TEST(BootDalTest, ABootTimeInTheFutureIsNotTaken) {
  // Under UTC0 the local wall-clock text equals UTC, so each case's now compares directly against
  // the who time.
  ScopedTimeZone tz("UTC0");
  const std::string who = "         system boot  2024-03-05 09:13";  // 09:13:00Z
  const std::string last =
      "reboot   system boot  6.1.0            Tue Mar  5 08:12:44 2024   still running";
  struct Case {
    const char* name;
    const char* now;
    std::string whoOut;
    std::optional<std::string> lastOut;  // none: last must not run
    std::string want;
    std::vector<std::string> warned;  // the sources named in warnings
  };
  // With now at 09:12:00 the bound is exactly 09:13:00 and the who time is kept; one nanosecond
  // earlier it is dropped. In "Both ahead" the bound is 08:01:00, so the history's 08:12:44 is
  // dropped as well and the result is none.
  const Case cases[] = {
      {"Behind the clock", "2024-03-05T09:20:00Z", who, std::nullopt, "2024-03-05T09:13:00Z", {}},
      {"Exactly a minute ahead",
       "2024-03-05T09:12:00Z",
       who,
       std::nullopt,
       "2024-03-05T09:13:00Z",
       {}},
      {"A nanosecond beyond the minute",
       "2024-03-05T09:11:59.999999999Z",
       who,
       last,
       "2024-03-05T08:12:44Z",
       {kWhoCommand}},
      {"400 days ahead, the history sound",
       "2023-01-30T00:00:00Z",
       who,
       "reboot   system boot  6.1.0            Mon Jan 30 00:00:00 2023   still running",
       "2023-01-30T00:00:00Z",
       {kWhoCommand}},
      {"Both ahead", "2024-03-05T08:00:00Z", who, last, "none", {kWhoCommand, kLastCommand}},
  };
  for (const Case& c : cases) {
    // Labels the EXPECTs below, which carry no case name of their own.
    SCOPED_TRACE(c.name);
    auto env = std::make_shared<FakeEnv>();
    env->commands[kWhoCommand] = {c.whoOut, nullptr};
    if (c.lastOut) env->commands[kLastCommand] = {*c.lastOut, nullptr};
    CapturedLog log(common::runtime::logger::INFO());
    Instant now;
    ASSERT_TRUE(common::runtime::util::ParseRFC3339(c.now, now));
    // ManualClock fixes Now at the case's moment, so dropFutureBoot compares against a known time.
    auto [status, err] = DalImpl(env, log.get(), KernelSource{},
                                 std::make_shared<common::runtime::util::testing::ManualClock>(now))
                             .Info();
    ExpectParsed({c.name, "", c.want}, {status ? status->LastBootUpTimeUTC : std::nullopt, err});
    std::vector<std::string> wantRan{kWhoCommand};
    if (c.lastOut) wantRan.push_back(kLastCommand);
    EXPECT_EQ(env->ran, wantRan);
    // Each source set aside must appear in a warning worded as dropFutureBoot writes it, "from
    // <source> lies ".
    for (const std::string& source : c.warned) {
      EXPECT_NE(log.text().find("WARN"), std::string::npos) << log.text();
      EXPECT_NE(log.text().find("from " + source + " lies "), std::string::npos) << log.text();
    }
    if (c.warned.empty()) {
      EXPECT_EQ(log.text(), "");
    }
  }
}

// The collector reads the kernel only when it is enabled and both commands gave no time. The
// kernel's time or error then replaces the history's error. When disabled, the history's none or
// error stands.
TEST(BootDalTest, KernelRecordOnlyWhenAskedAndCommandsGaveNothing) {
  ScopedTimeZone tz(kPlusOne);
  const std::string statPath = "/host/proc/stat";
  // Per the kernel tests this btime is 2024-03-05T08:12:44Z. It is already UTC, so unlike the
  // history's local 08:12:44 it is not shifted by kPlusOne.
  const std::string stat = "cpu  1 2 3 4\nintr 5 6\nctxt 7\nbtime 1709626364\nprocesses 8\n";
  const std::string reboot = "reboot   system boot  6.1.0 Tue Mar  5 08:12:44 2024   still running";
  const std::string closing = "wtmp begins Mon Mar  4 10:00:00 2024";
  struct Case {
    const char* name;
    bool fromKernel;
    common::env::testing::BashAnswer who;
    common::env::testing::BashAnswer last;
    std::optional<std::string> statText;  // none: the file does not exist
    std::string want;
  };
  const Case cases[] = {
      {"OffNoBootAnywhere", false, {"", nullptr}, {closing, nullptr}, stat, "none"},
      {"OffHistoryFails",
       false,
       {"", nullptr},
       {"", MakeError("last: cannot open /var/log/wtmp\n")},
       stat,
       "error: last: cannot open /var/log/wtmp\n"},
      {"OnWhoAnswers",
       true,
       {"system boot  2024-03-05 08:12", nullptr},
       {reboot, nullptr},
       stat,
       "2024-03-05T07:12:00Z"},
      {"OnHistoryAnswers", true, {"", nullptr}, {reboot, nullptr}, stat, "2024-03-05T07:12:44Z"},
      {"OnNoBootInHistory", true, {"", nullptr}, {closing, nullptr}, stat, "2024-03-05T08:12:44Z"},
      {"OnHistorySilent", true, {"", nullptr}, {"", nullptr}, stat, "2024-03-05T08:12:44Z"},
      {"OnHistoryFails",
       true,
       {"", MakeError("who broke")},
       {"", MakeError("last: cannot open /var/log/wtmp\n")},
       stat,
       "2024-03-05T08:12:44Z"},
      {"OnHistoryGarbage", true, {"", nullptr}, {"garbage", nullptr}, stat, "2024-03-05T08:12:44Z"},
      {"OnKernelFileMissing",
       true,
       {"", nullptr},
       {closing, nullptr},
       std::nullopt,
       "error: open /host/proc/stat"},
      {"OnKernelGarbage",
       true,
       {"", nullptr},
       {"", MakeError("last: cannot open /var/log/wtmp\n")},
       "btime soon\n",
       "error: /host/proc/stat: malformed btime line \"btime soon\""},
  };
  for (const Case& c : cases) {
    auto env = std::make_shared<FakeEnv>();
    env->commands[kWhoCommand] = c.who;
    env->commands[kLastCommand] = c.last;
    auto files = std::make_shared<kvane::util::testing::FakeHostFiles>();
    // With no statText the path stays unregistered, and the case expects an open error naming the
    // path.
    if (c.statText) files->files[statPath] = *c.statText;
    CapturedLog log(common::runtime::logger::INFO());
    auto [status, err] =
        DalImpl(env, log.get(), KernelSource{c.fromKernel, statPath, files}).Info();
    ExpectParsed({c.name, "", c.want}, {status ? status->LastBootUpTimeUTC : std::nullopt, err});
    EXPECT_EQ(log.text(), "") << c.name;
  }
}

// The default CapturedLog level must let debug lines through, since they are searched for. Empty
// who output shows as nothing between "output" and "and", and a missing boot shows as <nil>.
TEST(BootDalTest, DebugLinesTellWhatEachCommandGave) {
  ScopedTimeZone tz(kPlusOne);
  auto env = std::make_shared<FakeEnv>();
  env->commands[kWhoCommand] = {"", nullptr};
  env->commands[kLastCommand] = {"reboot x Tue Mar  5 08:12:44 2024", nullptr};
  CapturedLog log;
  (void)DalImpl(env, log.get(), KernelSource{}).Info();  // the lines are checked, not the result
  const std::string& text = log.text();
  EXPECT_NE(text.find("Execution of command : who -b, output  and err : <nil>"), std::string::npos)
      << text;
  EXPECT_NE(text.find("sys boot time extracted from who -b command as <nil>"), std::string::npos)
      << text;
  EXPECT_NE(text.find("Execution of command : last reboot -1 -F, output reboot x Tue Mar  5 "
                      "08:12:44 2024 and err : <nil>"),
            std::string::npos)
      << text;
}

}  // namespace
}  // namespace kvane::bootup
