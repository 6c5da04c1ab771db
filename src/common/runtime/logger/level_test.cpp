/*
 * Pins the order, padded name and quoted value of each level, and checks that reading a level or
 * destination token never fails but falls back to INFO or FILE.
 */
#include "common/runtime/logger/level.h"

#include <gtest/gtest.h>

namespace common::runtime::logger {
namespace {

TEST(LogLevelTest, SevenLevelsWithPaddedNamesAndQuotedValues) {
  struct Case {
    const LogLevel& level;
    int order;
    const char* name;
    const char* value;
  } cases[] = {
      {OFF(), 0, "OFF   ", "\"OFF\""},      {FATAL(), 10, "FATAL ", "\"FATAL\""},
      {ERROR(), 20, "ERROR ", "\"ERROR\""}, {WARN(), 30, "WARN  ", "\"WARN\""},
      {INFO(), 40, "INFO  ", "\"INFO\""},   {DEBUG(), 50, "DEBUG ", "\"DEBUG\""},
      {TRACE(), 60, "TRACE ", "\"TRACE\""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.level.order, c.order) << c.name;
    EXPECT_EQ(c.level.name, c.name);
    EXPECT_EQ(c.level.value, c.value);
  }
  // Compared as a whole record, not by order alone.
  EXPECT_NE((LogLevel{40, "INFO  ", ""}), INFO());
  // A default LogLevel has an empty name, which is what Empty tests.
  EXPECT_TRUE(LogLevel{}.Empty());
}

TEST(LogLevelTest, ReadingAJsonTokenNeverFails) {
  struct Case {
    const char* token;
    const LogLevel& want;
  } cases[] = {
      {"\"info\"", INFO()},    {"  \"INFO\"\n", INFO()},
      {"\"debug\"", DEBUG()},  {"\"Trace\"", TRACE()},
      {"\"off\"", OFF()},      {"\"fatal\"", FATAL()},
      {"\"error\"", ERROR()},  {"\"WARN\"", WARN()},
      {"\"verbose\"", INFO()}, {"40", INFO()},
      {"null", INFO()},        {"\" debug \"", INFO()},
      {"debug", INFO()},       {"", INFO()},
  };
  // Case and outer whitespace are ignored, but only a quoted name matches, so 40, null and a bare
  // debug all give INFO.
  for (const auto& c : cases) EXPECT_EQ(ParseLevelToken(c.token), c.want) << c.token;
}

TEST(DestinationTest, OrderAndValueIdentifyADestinationTogether) {
  // Equal orders with different values still make unequal destinations.
  EXPECT_EQ(STDOUT_DEST().order, MEMORY_DEST().order);
  EXPECT_NE(STDOUT_DEST(), MEMORY_DEST());
  struct Case {
    const char* token;
    const Destination& want;
  } cases[] = {
      {"\"FILE\"", FILE_DEST()},
      {"\"stdout\"", STDOUT_DEST()},
      {"\"stderr\"", STDERR_DEST()},
      {" \"Discard\" ", DISCARD_DEST()},
      {"\"memory\"", FILE_DEST()},
      {"\"MEMORY\"", FILE_DEST()},
      {"3", FILE_DEST()},
      {"null", FILE_DEST()},
  };
  // Both spellings of memory, like a number or null, give FILE.
  for (const auto& c : cases) EXPECT_EQ(ParseDestinationToken(c.token), c.want) << c.token;
}

}  // namespace
}  // namespace common::runtime::logger
