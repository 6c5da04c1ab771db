/*
 * Tests the parser and the collector against scripted command answers. FakeEnv maps each command
 * string to its output and error and records which commands ran, FakeUserUtil holds the
 * administrator names and records which it checked, and CapturedLog collects the log text. Parser
 * cases cover reboot, boot and shutdown lines, closing lines in other locales and odd blanks.
 * Collector cases check the fixed record fields, the single count-form retry, the error lines and
 * the soft-reboot flag.
 */
#include "kvane/lastLoggedOn/dal.h"

#include <gtest/gtest.h>

#include <optional>
#include <set>

#include "common/env/testing.h"
#include "kvane/util/testing.h"

namespace kvane::lastLoggedOn {
namespace {

using common::env::testing::FakeEnv;
using common::exception::MakeError;
using kvane::util::testing::CapturedLog;
using kvane::util::testing::FakeUserUtil;

// A closing line in the classic history form. It is appended after a blank line, as the command
// prints it, and must never be taken as a user.
const std::string kClosing = "wtmp begins Tue May 20 00:00:00 2025";

TEST(ParseLastUserTest, FirstNonRebootEntry) {
  struct Case {
    const char* name;
    std::string output;
    std::string want;
  };
  // Each case pairs raw history text with the expected name. Several rows have no trailing
  // newline, so the parser's last-line path is exercised too.
  const Case cases[] = {
      {"LoginFirst",
       "alice    pts/0        10.0.0.1         Tue May 20 10:00   still logged in\n"
       "reboot   system boot  6.1.0            Tue May 20 09:00   still running\n\n" +
           kClosing,
       "alice"},
      {"RebootsInAnyCase",
       "reboot   system boot  6.1.0  Tue May 20 09:00   still running\n"
       "REBOOT   system boot  6.1.0  Mon May 19 09:00 - 10:00  (01:00)\n"
       "Reboot   system boot  6.1.0  Sun May 18 09:00 - 10:00  (01:00)\n"
       "bob      tty1                Sun May 18 08:00 - 08:30  (00:30)\n\n" +
           kClosing,
       "bob"},
      {"FullWidthName",
       "averyveryverylongusername_32char pts/3 host Tue May 20 10:15   still logged in\n\n" +
           kClosing,
       "averyveryverylongusername_32char"},
      {"OnlyReboots",
       "reboot   system boot  6.1.0  Tue May 20 09:00   still running\n\n" + kClosing, ""},
      {"LeadingBlankLineSkipped", " indented line\n\ncarol pts/1", "carol"},
      {"WordWithoutBlank", "dave", "dave"},
      {"RebootPrefixIsAName", "rebooter pts/0", "rebooter"},
      {"TabIsNoBlank", "erin\tpts/0 x", "erin\tpts/0"},
      // The database-backed last: reboots before its closing line, and a
      // user who shares its name.
      {"DatabaseOnlyReboots",
       "reboot   system boot  6.1.0            Tue Mar  5 08:12   still running\n\n"
       "wtmpdb begins Tue Mar  5 08:12:44 2024",
       ""},
      {"UserNamedWtmpdb",
       "wtmpdb   pts/0        10.0.0.1         Tue Mar  5 09:30   still logged in\n\n"
       "wtmpdb begins Tue Mar  5 08:12:44 2024",
       "wtmpdb"},
      {"UserNamedWtmpdbAfterReboot",
       "reboot   system boot  6.1.0            Tue Mar  5 08:12   still running\n"
       "wtmpdb   tty1                          Tue Mar  5 08:00 - 08:10  (00:10)\n\n"
       "wtmpdb begins Tue Mar  5 08:00:00 2024",
       "wtmpdb"},
      // Boot and shutdown entries name no user, whatever their first word:
      // the database-backed last writes a soft reboot, or a boot recorded
      // late, as "soft-reboot" and puts it first.
      {"SoftRebootFirst",
       "soft-reboot system boot  6.12.38+deb13-amd64 Tue Jul 29 10:00   still running\n"
       "alice    pts/0        10.0.0.1         Tue Jul 29 09:30 - 10:00  (00:30)\n"
       "reboot   system boot  6.12.38+deb13-amd64 Tue Jul 29 09:00 - 10:00  (01:00)\n\n"
       "wtmpdb begins Tue Jul 29 09:00:00 2025",
       "alice"},
      {"OnlySoftReboots",
       "soft-reboot system boot  6.12.38+deb13-amd64 Tue Jul 29 10:00   still running\n"
       "reboot   system boot  6.12.38+deb13-amd64 Tue Jul 29 09:00 - 10:00  (01:00)\n\n"
       "wtmpdb begins Tue Jul 29 09:00:00 2025",
       ""},
      {"ShutdownBeforeLogin",
       "shutdown system down  6.1.0-18-amd64   Tue May 20 10:30 - 10:31  (00:00)\n"
       "bob      tty1                          Tue May 20 10:00 - down   (00:30)\n\n" +
           kClosing,
       "bob"},
      {"AnyFirstWordOnABootLine",
       "runlevel-x system boot  6.1.0  Tue May 20 09:00   still running\ncarol pts/2", "carol"},
      // A terminal that only begins like one is a user's.
      {"TerminalSystemBootish", "dave     systemd-boot  Tue May 20 09:00   still logged in",
       "dave"},
      // Closing lines translated by a child that ran in the agent's locale.
      {"FrenchAfterReboots",
       "reboot   system boot  6.1.0            Tue Mar  5 08:12   still running\n\n"
       "wtmp commence Tue Mar  5 08:12:44 2024",
       ""},
      {"LoginBeforeGermanClosing",
       "bob      pts/1        10.0.0.2         Tue Mar  5 09:30    gone - no logout\n\n"
       "wtmp beginnt Tue Mar  5 08:12:44 2024",
       "bob"},
  };
  // The case name is streamed into each failure message, so a failing row is identified without a
  // loop index.
  for (const Case& c : cases) EXPECT_EQ(ParseLastUser(c.output), c.want) << c.name;
  // These are shared histories with no login entries at all, from the util testing helpers, and
  // each must yield the empty name.
  for (const auto& c : kvane::util::testing::EntrylessHistories()) {
    EXPECT_EQ(ParseLastUser(c.output), "") << c.name;
  }
}

// Checks what Info sets whatever the history says: no error, an empty status, the zero logon time
// and a single command run.
TEST(LastLoggedOnDalTest, RecordFromTheHistory) {
  struct Case {
    const char* name;
    common::env::testing::BashAnswer last;
    std::string user;
    bool admin;
    // Whether the failure line must appear in the captured log.
    bool logged;
  };
  const Case cases[] = {
      {"Admin",
       {"alice    pts/0  10.0.0.1  Tue May 20 10:00   still logged in", nullptr},
       "alice",
       true,
       false},
      {"NotAdmin",
       {"bob      pts/0  10.0.0.1  Tue May 20 10:00   still logged in", nullptr},
       "bob",
       false,
       false},
      {"NoHistory", {kClosing, nullptr}, "", false, false},
      {"CommandFails", {"", MakeError("last: cannot open /var/log/wtmp\n")}, "", false, true},
  };
  for (const Case& c : cases) {
    auto env = std::make_shared<FakeEnv>();
    // Only the first form is scripted. None of these errors is a count-form rejection, so the run
    // list below must hold just that command.
    env->commands[kLastCommand] = c.last;
    // An empty name is in the list: a nameless record must still not be an administrator.
    auto admins = std::make_shared<FakeUserUtil>(std::set<std::string>{"alice", ""});
    CapturedLog log;
    // The collector is built directly with the fakes rather than through GetDal, so no
    // configuration is needed.
    auto [rec, err] = DalImpl(env, log.get(), admins).Info();
    EXPECT_EQ(err, nullptr) << c.name;
    ASSERT_NE(rec, nullptr) << c.name;
    EXPECT_EQ(rec->Username, c.user) << c.name;
    EXPECT_EQ(rec->IsAdmin, c.admin) << c.name;
    EXPECT_EQ(rec->Status, "") << c.name;
    ASSERT_TRUE(rec->LogonTime.has_value());
    // Info sets the logon time to this zero instant, year 1 at midnight UTC, in every case.
    EXPECT_EQ(common::runtime::util::FormatRFC3339Nano(*rec->LogonTime), "0001-01-01T00:00:00Z");
    EXPECT_EQ(env->ran, std::vector<std::string>{kLastCommand});
    // An empty name must never reach the administrator check, even though the fake lists it.
    // Otherwise exactly the parsed name is checked once.
    if (c.user.empty()) {
      EXPECT_TRUE(admins->checked.empty()) << c.name;
    } else {
      EXPECT_EQ(admins->checked, std::vector<std::string>{c.user}) << c.name;
    }
    // The failure line joins the message title with its formatted detail. The expected text stops
    // before the error's trailing newline.
    if (c.logged) {
      EXPECT_NE(log.text().find("Command Execution failed command last -10 execution failed due "
                                "to : last: cannot open /var/log/wtmp"),
                std::string::npos)
          << log.text();
    } else {
      EXPECT_EQ(log.text(), "") << c.name;
    }
  }
}

// Releases of the database-backed last that know no "-25" reject it like
// this (the usage text follows on standard error) and take "-n 25".
const std::string kRejected =
    "last: invalid option -- '2'\nUsage: wtmpdb [command] [options]\nCommands: last, boot, "
    "boottime, rotate, shutdown\n";

// Covers the two-step command choice. A count-form rejection triggers exactly one rerun with the
// "-n 25" form, any other failure is logged without a rerun, and a failing rerun produces one
// error line.
TEST(LastLoggedOnDalTest, CountFormRetriedOnceWhenRejected) {
  struct Case {
    const char* name;
    common::env::testing::BashAnswer first;
    std::optional<common::env::testing::BashAnswer> retry;  // none: not run
    std::string user;
    std::string logged;  // expected in the error log, "" for no error line
  };
  const common::env::testing::BashAnswer login{
      "carol    pts/0        10.0.0.1         Tue Mar  5 09:30   still logged in\n\n"
      "wtmpdb begins Tue Mar  5 08:12:44 2024",
      nullptr};
  // The first answer's error text decides whether to retry. RetryFailsToo shows that a rerun
  // failing on a different option is not retried again.
  const Case cases[] = {
      {"RetryAnswers", {"", MakeError(kRejected)}, login, "carol", ""},
      {"RetryEmptyDatabase",
       {"", MakeError(kRejected)},
       common::env::testing::BashAnswer{"wtmpdb has no entries", nullptr},
       "",
       ""},
      {"RetryFailsToo",
       {"", MakeError(kRejected)},
       common::env::testing::BashAnswer{"", MakeError("last: invalid option -- 'w'\n")},
       "",
       "command last -10 execution failed due to : last: invalid option -- 'w'"},
      // Without the full-width option no count form helps: no retry.
      {"FullWidthRejected",
       {"", MakeError("last: invalid option -- 'w'\nUsage: wtmpdb [command] [options]\n")},
       std::nullopt,
       "",
       "command last -10 execution failed due to : last: invalid option -- 'w'"},
      {"OtherFailure",
       {"", MakeError("last: cannot open /var/log/wtmp: No such file or directory\n")},
       std::nullopt,
       "",
       "command last -10 execution failed due to : last: cannot open /var/log/wtmp"},
      {"Answers", login, std::nullopt, "carol", ""},
  };
  const std::string first = kLastCommand;
  const std::string countForm = kLastCountCommand;
  for (const Case& c : cases) {
    auto env = std::make_shared<FakeEnv>();
    env->commands[first] = c.first;
    // The count form is scripted only for cases that expect it. The run-list check below is what
    // tells whether the rerun happened.
    if (c.retry) env->commands[countForm] = *c.retry;
    // Logging at INFO keeps Info's debug line about the rejected form out of the captured text, so
    // an empty log means no error line was written.
    CapturedLog log(common::runtime::logger::INFO());
    auto [rec, err] =
        DalImpl(env, log.get(), std::make_shared<FakeUserUtil>(std::set<std::string>{})).Info();
    EXPECT_EQ(err, nullptr) << c.name;
    ASSERT_NE(rec, nullptr) << c.name;
    EXPECT_EQ(rec->Username, c.user) << c.name;
    // The expected commands in order: the first form always, then the count form only when a retry
    // answer is scripted.
    std::vector<std::string> wantRan{first};
    if (c.retry) wantRan.push_back(countForm);
    EXPECT_EQ(env->ran, wantRan) << c.name;
    if (c.logged.empty()) {
      EXPECT_EQ(log.text(), "") << c.name;
    } else {
      EXPECT_NE(log.text().find(c.logged), std::string::npos) << c.name << ": " << log.text();
      // One failure, one error line.
      EXPECT_EQ(log.text().find("execution failed"), log.text().rfind("execution failed"))
          << c.name;
    }
  }
}

// The same output tells the orchestrator whether the running system began
// with a soft reboot; the answer's members are unchanged by it.
TEST(LastLoggedOnDalTest, SoftRebootFromTheSameHistory) {
  // A soft reboot still running after a normal reboot, with a login ahead of it. ParseLastUser
  // gives "root" here, while the flag comes from the newest boot entry.
  const std::string softReboot =
      "root     ttyS0                         Thu Dec 17 06:18 - still logged in\n"
      "soft-reboot system boot  6.12.117+deb13-amd64 Thu Dec 17 06:17 - still running\n"
      "reboot   system boot  6.12.117+deb13-amd64 Thu Dec 17 06:07 - 06:17  (00:09)\n";
  struct Case {
    const char* name;
    common::env::testing::BashAnswer first;
    std::optional<common::env::testing::BashAnswer> retry;  // the "-n 25" form
    bool want;
  };
  // The flag follows the output actually used: the count form's answer after a rejection. It is
  // false whenever the final command reported an error, even when that command printed a
  // soft-reboot history.
  const Case cases[] = {
      {"SoftRebootRunning", {softReboot, nullptr}, std::nullopt, true},
      {"Boot",
       {"reboot   system boot  6.12.117+deb13-amd64 Thu Dec 17 06:07 - still running\n", nullptr},
       std::nullopt,
       false},
      {"FromTheCountForm",
       {"", MakeError(kRejected)},
       common::env::testing::BashAnswer{softReboot, nullptr},
       true},
      // What a failing command printed is not trusted.
      {"CommandFailed", {softReboot, MakeError("exit status 1")}, std::nullopt, false},
      {"NoOutput", {"", MakeError("exit status 127")}, std::nullopt, false},
  };
  for (const Case& c : cases) {
    auto env = std::make_shared<FakeEnv>();
    env->commands[kLastCommand] = c.first;
    if (c.retry) env->commands[kLastCountCommand] = *c.retry;
    CapturedLog log;
    auto [rec, err] =
        DalImpl(env, log.get(), std::make_shared<FakeUserUtil>(std::set<std::string>{})).Info();
    EXPECT_EQ(err, nullptr) << c.name;
    ASSERT_NE(rec, nullptr) << c.name;
    // Only the flag is compared here; the name and administrator fields are covered by the tests
    // above.
    EXPECT_EQ(rec->SoftRebootRunning, c.want) << c.name;
  }
}

}  // namespace
}  // namespace kvane::lastLoggedOn
