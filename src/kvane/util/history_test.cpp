#include "kvane/util/history.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>

namespace kvane::util {
namespace {

TEST(IsHistoryClosingLineTest, FileLinesAgainstEntryLines) {
  struct Case {
    const char* name;
    std::string line;
    bool closing;
  };
  const Case cases[] = {
      // What the database-backed last prints about its database.
      {"DatabaseBegins", "wtmpdb begins Tue Mar  5 08:00:00 2024", true},
      {"DatabasePathBegins", "/var/lib/wtmpdb/wtmp.db begins Tue Mar  5 08:00:00 2024", true},
      {"DatabaseEmpty", "wtmpdb has no entries", true},
      {"DatabasePathEmpty", "/var/lib/wtmpdb/wtmp.db has no entries", true},
      {"CarriageReturnAndBlanks", "wtmp begins Tue Mar  5 08:00:00 2024 \r", true},
      {"BeginsWithOtherDateForm", "wtmp begins 2024-03-05T08:00:00+01:00", true},
      // The closing line as the shipped message catalogues translate it.
      {"German", "wtmp beginnt Tue Mar  5 08:00:00 2024", true},
      {"French", "wtmp commence Tue Mar  5 08:00:00 2024", true},
      {"Spanish", "wtmp empieza Tue Mar  5 08:00:00 2024", true},
      {"Czech", "wtmp začíná Tue Mar  5 08:00:00 2024", true},
      {"Ukrainian", "wtmp розпочинає Tue Mar  5 08:00:00 2024", true},
      {"PolishTwoWords", "wtmp zaczyna się Tue Mar  5 08:00:00 2024", true},
      // Entry lines, also of users whose names are those of history files.
      {"UserNamedWtmpdb",
       "wtmpdb   pts/0        10.0.0.1         Tue Mar  5 09:30   still logged in", false},
      {"UserNamedWtmpdbFullTimes",
       "wtmpdb   pts/0        10.0.0.1         Tue Mar  5 09:30:00 2024   still logged in", false},
      {"Reboot", "reboot   system boot  6.1.0-18-amd64   Tue Mar  5 08:12:44 2024   still running",
       false},
      {"SoftReboot", "soft-reboot system boot  6.1.0 Tue Mar  5 08:12:44 2024   still running",
       false},
      // Full-width columns with single blanks and a letters-only terminal
      // and host: the date is still followed by the session's state.
      {"WideLettersOnlyColumns",
       "averyveryverylongusername_32char consoleabcde hostnameonlyletters Tue Mar  5 09:00:00 2024 "
       "still logged in",
       false},
      {"WideLettersOnlyColumnsLoggedOut",
       "averyveryverylongusername_32char consoleabcde hostnameonly Tue Mar  5 09:00:00 2024 - Tue "
       "Mar  5 10:00:00 2024  (01:00)",
       false},
      {"NoDateAfterVerb", "wtmp beginnt", false},
      {"ThreeVerbWords", "wtmp fängt hier an Tue Mar  5 08:00:00 2024", false},
      {"VerbWithDigit", "wtmp beg1nnt Tue Mar  5 08:00:00 2024", false},
      {"DateFollowedByText", "wtmp beginnt Tue Mar  5 08:00:00 2024 und mehr", false},
      {"DateMidSentence", "wtmp は Tue Mar  5 08:00:00 2024 から始まっています", false},
      {"NoEntriesWithMore", "wtmpdb has no entries yet", false},
      {"LeadingBlank", " wtmp begins Tue Mar  5 08:00:00 2024", false},
  };
  for (const Case& c : cases) EXPECT_EQ(IsHistoryClosingLine(c.line), c.closing) << c.name;
}

TEST(IsBootOrShutdownLineTest, TerminalColumnDecides) {
  struct Case {
    const char* name;
    std::string line;
    bool boot;
  };
  const Case cases[] = {
      {"Reboot", "reboot   system boot  6.1.0-18-amd64   Tue May 20 09:00   still running", true},
      {"SoftReboot",
       "soft-reboot system boot  6.12.38+deb13-amd64 Tue Jul 29 10:00   still running", true},
      {"Shutdown", "shutdown system down  6.1.0-18-amd64   Tue May 20 08:59 - 09:00  (00:00)",
       true},
      {"ColumnEndsTheLine", "reboot system boot", true},
      {"UserOnTerminal",
       "alice    pts/0        10.0.0.1         Tue May 20 10:00   still logged in", false},
      {"UserNamedSystem",
       "system   tty1                          Tue May 20 10:00 - 10:01  (00:01)", false},
      {"LongerTerminalWord", "alice    system bootx  Tue May 20 10:00", false},
      {"OneWordTerminal", "alice    systemboot  Tue May 20 10:00", false},
      {"NoFirstWord", " system boot  6.1.0", false},
      {"WordAlone", "reboot", false},
      {"Empty", "", false},
  };
  for (const Case& c : cases) EXPECT_EQ(IsBootOrShutdownLine(c.line), c.boot) << c.name;
}

std::string Captured(const std::string& path) {
  std::ifstream in(std::string(KELVANE_TEST_DATA "/booted/") + path);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// "last -w -25" as booted Debian machines printed it (tests/fixtures/booted/),
// and histories made from their lines.
TEST(NewestBootIsRunningSoftRebootTest, NewestBootEntryDecides) {
  const std::string softReboot = Captured("trixie/soft-reboot/last-w-25.txt");
  const std::string trixieBoot = Captured("trixie/first-boot/last-w-25.txt");
  const std::string bookwormBoot = Captured("bookworm/first-boot/last-w-25.txt");
  ASSERT_NE(softReboot.find("soft-reboot system boot"), std::string::npos);
  ASSERT_NE(trixieBoot.find("reboot   system boot"), std::string::npos);
  ASSERT_NE(bookwormBoot.find("reboot   system boot"), std::string::npos);
  struct Case {
    const char* name;
    std::string output;
    bool want;
  };
  const Case cases[] = {
      {"Debian13SoftReboot", softReboot, true},
      {"Debian13FirstBoot", trixieBoot, false},
      {"Debian12FirstBoot", bookwormBoot, false},
      // An older soft reboot, ended by the boot after it.
      {"SoftRebootEndedByABoot",
       "root     ttyS0                         Thu Dec 17 07:02 - still logged in\n"
       "reboot   system boot  6.12.117+deb13-amd64 Thu Dec 17 07:01 - still running\n"
       "soft-reboot system boot  6.12.117+deb13-amd64 Thu Dec 17 06:17 - 06:59  (00:42)\n"
       "reboot   system boot  6.12.117+deb13-amd64 Thu Dec 17 06:07 - 06:17  (00:09)\n",
       false},
      {"SoftRebootEndedByAnother",
       "soft-reboot system boot  6.12.117+deb13-amd64 Thu Dec 17 06:30 - still running\n"
       "soft-reboot system boot  6.12.117+deb13-amd64 Thu Dec 17 06:17 - 06:30  (00:12)\n",
       true},
      {"OnlyAnEndedSoftReboot",
       "soft-reboot system boot  6.12.117+deb13-amd64 Thu Dec 17 06:17 - 06:59  (00:42)\n", false},
      // The older columns of last, with no dash before the state, and a
      // carriage return or blanks after it.
      {"NoDashBeforeTheState",
       "soft-reboot system boot  6.12.38+deb13-amd64 Tue Jul 29 10:00   still running  \r\n", true},
      {"ShutdownEntryBeforeTheBoot",
       "shutdown system down  6.12.117+deb13-amd64 Thu Dec 17 06:17 - 06:17  (00:00)\n"
       "soft-reboot system boot  6.12.117+deb13-amd64 Thu Dec 17 06:17 - still running\n",
       true},
      // A user's line never stands for a boot, whatever its first word.
      {"UserNamedLikeTheEntry",
       "soft-reboot pts/0  10.0.0.1  Thu Dec 17 06:18 - still running\n"
       "reboot   system boot  6.12.117+deb13-amd64 Thu Dec 17 06:07 - still running\n",
       false},
      // Only logins among the lines shown: the boot lies further back.
      {"NoBootEntry",
       "alice    pts/0        10.0.2.2         Thu Dec 17 06:11 - still logged in\n\n"
       "wtmpdb begins Thu Dec 17 06:07:42 2026\n",
       false},
      {"Empty", "", false},
      {"EmptyDatabase", "wtmpdb has no entries\n", false},
      {"NoNewlineAtTheEnd",
       "soft-reboot system boot  6.12.117+deb13-amd64 Thu Dec 17 06:17 - still running", true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(NewestBootIsRunningSoftReboot(c.output), c.want) << c.name;
  }
}

TEST(RejectsCountOptionTest, OnlyAnUnknownDigitOption) {
  struct Case {
    const char* name;
    common::exception::Error err;
    bool rejects;
  };
  const Case cases[] = {
      {"DigitRejected",
       common::exception::MakeError(
           "last: invalid option -- '1'\nUsage: wtmpdb [command] "
           "[options]\nCommands: last, boot, boottime, rotate, shutdown\n"),
       true},
      {"SecondDigitRejected", common::exception::MakeError("last: invalid option -- '2'\n"), true},
      {"LetterRejected", common::exception::MakeError("last: invalid option -- 'w'\nUsage: ...\n"),
       false},
      {"MissingFile",
       common::exception::MakeError("last: cannot open /var/log/wtmp: No such file or directory\n"),
       false},
      {"ExitStatus", common::exception::MakeError("exit status 1"), false},
      {"Translated", common::exception::MakeError("last: Ungültige Option -- 1\n"), false},
      {"CutShort", common::exception::MakeError("last: invalid option -- '"), false},
      {"None", nullptr, false},
  };
  for (const Case& c : cases) EXPECT_EQ(RejectsCountOption(c.err), c.rejects) << c.name;
}

}  // namespace
}  // namespace kvane::util
