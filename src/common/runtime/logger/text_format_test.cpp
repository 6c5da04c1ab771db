/*
 * Pins the exact text of each part of a log line: padded numbers, UTC timestamps, trimmed file
 * names and the whole line layout. At builds an instant from civil UTC fields and then sets its
 * nanoseconds. Most tests loop over tables of inputs and expected strings.
 */
#include "common/runtime/logger/text_format.h"

#include <gtest/gtest.h>

namespace common::runtime::logger {
namespace {

util::Instant At(int64_t year, unsigned month, unsigned day, unsigned h, unsigned m, unsigned s,
                 int32_t nsec) {
  util::CivilTime c;
  c.year = year;
  c.month = month;
  c.day = day;
  c.hour = h;
  c.minute = m;
  c.second = s;
  util::Instant t = util::FromCivilUTC(c);
  t.nsec = nsec;
  return t;
}

TEST(TextFormatTest, ItoaPadsToWidth) {
  struct Case {
    int64_t v;
    int width;
    const char* want;
  } cases[] = {{7, 2, "07"},   {2024, 4, "2024"}, {5, 4, "0005"},   {123, 2, "123"},
               {57, -1, "57"}, {0, -1, "0"},      {0, 6, "000000"}, {10, 1, "10"}};
  // Starting out with ">" checks that itoa appends after existing text and does not overwrite it.
  for (const auto& c : cases) {
    std::string out = ">";
    itoa(out, c.v, c.width);
    EXPECT_EQ(out, std::string(">") + c.want) << c.v << " width " << c.width;
  }
}

// 7000 ns truncates to 7 microseconds, shown as "000007", and 999999999 ns shows as 999999 with no
// carry into the seconds. The zero instant prints year 1 padded to four digits.
TEST(TextFormatTest, TimeIsUtcWithTruncatedMicroseconds) {
  // The offset of 5*3600+1800 is 19800 seconds, yet the expected text is still 09:04:05, because
  // formatTime converts to UTC first.
  util::Instant east = At(2025, 3, 2, 9, 4, 5, 7000);
  east.offset = 5 * 3600 + 1800;  // shown elsewhere, same moment
  struct Case {
    util::Instant t;
    const char* want;
  } cases[] = {
      {At(2025, 3, 2, 9, 4, 5, 7000), "2025/03/02 09:04:05.000007"},
      {At(2025, 3, 2, 9, 4, 5, 999999999), "2025/03/02 09:04:05.999999"},
      {At(2024, 5, 6, 7, 8, 9, 123456789), "2024/05/06 07:08:09.123456"},
      {east, "2025/03/02 09:04:05.000007"},
      {util::ZeroInstant(), "0001/01/01 00:00:00.000000"},
  };
  for (const auto& c : cases) {
    std::string out;
    formatTime(out, c.t);
    EXPECT_EQ(out, c.want);
  }
}

// The expected strings fix what TrimmedPath keeps. In "x//b.cpp" the second slash from the end is
// at index 1, which leaves "/b.cpp". An empty name ignores its line, 99 here, and prints the fixed
// placeholder.
TEST(TextFormatTest, FileNameKeepsTheLastTwoElements) {
  struct Case {
    const char* file;
    int line;
    const char* want;
  } cases[] = {
      {"/build/src/msgl/listener.cpp", 57, "msgl/listener.cpp:57:"},
      {"pkg/file.cpp", 3, "pkg/file.cpp:3:"},
      {"file.cpp", 10, "file.cpp:10:"},
      {"/file.cpp", 1, "/file.cpp:1:"},
      {"/a/b.cpp", 2, "/a/b.cpp:2:"},  // the first character is not searched
      {"//b.cpp", 2, "//b.cpp:2:"},
      {"x//b.cpp", 2, "/b.cpp:2:"},
      {"", 99, "????:0:"},
  };
  for (const auto& c : cases) {
    std::string out;
    formatFileName(out, c.file, c.line);
    EXPECT_EQ(out, c.want) << c.file;
  }
}

// The level names come already padded to six characters, so together with the separator a short
// name is followed by two or three blanks. An empty transaction leaves two blanks between the
// service and the file. Only a final line feed is added, and inner ones are kept.
TEST(TextFormatTest, LineLayout) {
  const util::Instant t = At(2024, 5, 6, 7, 8, 9, 123456789);
  struct Case {
    const char* name;
    const char* txn;
    const char* level;
    const char* message;
    const char* want;
  } cases[] = {
      {"error report", "kelvane-plugin", "ERROR ",
       "Unable to fetch Data Response failure: Status 500",
       "2024/05/06 07:08:09.123456 host01 KELVANE-PLUGIN kelvane-plugin msgl/listener.cpp:57: "
       "ERROR  Unable to fetch Data Response failure: Status 500\n"},
      {"info column", "kelvane-plugin", "INFO  ", "Received config - operation completed",
       "2024/05/06 07:08:09.123456 host01 KELVANE-PLUGIN kelvane-plugin msgl/listener.cpp:57: "
       "INFO   Received config - operation completed\n"},
      {"empty transaction", "", "WARN  ", "w",
       "2024/05/06 07:08:09.123456 host01 KELVANE-PLUGIN  msgl/listener.cpp:57: WARN   w\n"},
      {"own line feed", "t", "DEBUG ", "done\n",
       "2024/05/06 07:08:09.123456 host01 KELVANE-PLUGIN t msgl/listener.cpp:57: DEBUG  done\n"},
      {"empty message", "t", "TRACE ", "",
       "2024/05/06 07:08:09.123456 host01 KELVANE-PLUGIN t msgl/listener.cpp:57: TRACE  \n"},
      {"inner line feeds kept", "t", "INFO  ", "a\nb",
       "2024/05/06 07:08:09.123456 host01 KELVANE-PLUGIN t msgl/listener.cpp:57: INFO   a\nb\n"},
  };
  for (const auto& c : cases) {
    // The path "/src/msgl/listener.cpp" is passed so that every row also checks that the file name
    // is trimmed to "msgl/listener.cpp".
    EXPECT_EQ(BuildTextLine(t, "host01", "KELVANE-PLUGIN", c.txn, "/src/msgl/listener.cpp", 57,
                            c.level, c.message),
              c.want)
        << c.name;
  }
}

}  // namespace
}  // namespace common::runtime::logger
