#include "common/runtime/util/time.h"

#include <gtest/gtest.h>

#include <string>

namespace common::runtime::util {
namespace {

TEST(CalendarTest, DaysInMonth) {
  struct Case {
    int64_t year;
    unsigned month, want;
  } cases[] = {
      {2023, 1, 31}, {2023, 2, 28}, {2024, 2, 29}, {1900, 2, 28},  {2000, 2, 29},  {2100, 2, 28},
      {2024, 4, 30}, {2024, 6, 30}, {2024, 9, 30}, {2024, 11, 30}, {2024, 12, 31}, {0, 2, 29},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.year) + "-" + std::to_string(c.month));
    EXPECT_EQ(DaysInMonth(c.year, c.month), c.want);
    // The month's last day and the next day's first agree with the day count.
    EXPECT_EQ(
        DaysFromCivil(c.year, c.month, c.want) + 1,
        c.month == 12 ? DaysFromCivil(c.year + 1, 1, 1) : DaysFromCivil(c.year, c.month + 1, 1));
  }
}

TEST(CalendarTest, ReadDigits) {
  struct Case {
    std::string_view text;
    size_t pos, n;
    bool ok;
    unsigned want;
  } cases[] = {
      {"2024", 0, 4, true, 2024}, {"x07y", 1, 2, true, 7}, {"0009", 0, 4, true, 9},
      {"12", 0, 3, false, 0},     {"12", 1, 2, false, 0},  {"12", 3, 1, false, 0},
      {"1a", 0, 2, false, 0},     {"-1", 0, 2, false, 0},  {" 1", 0, 2, false, 0},
      {"12", 2, 0, true, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.text) + " at " + std::to_string(c.pos));
    unsigned got = 0;
    EXPECT_EQ(ReadDigits(c.text, c.pos, c.n, got), c.ok);
    if (c.ok) {
      EXPECT_EQ(got, c.want);
    }
  }
}

TEST(RFC3339Test, ParsesOrRejects) {
  struct Case {
    std::string_view text;
    bool ok;
    int64_t sec;
    int32_t nsec, offset;
  } cases[] = {
      {"2024-03-05T08:12:44Z", true, 1709626364, 0, 0},
      {"2024-03-05t08:12:44z", true, 1709626364, 0, 0},
      {"2024-03-05T10:12:44.5+02:00", true, 1709626364, 500000000, 7200},
      {"2024-03-05T08:12:44.1234567891Z", true, 1709626364, 123456789, 0},
      {"2024-02-29T00:00:00Z", true, 1709164800, 0, 0},
      {"0001-01-01T00:00:00Z", true, ZeroInstant().sec, 0, 0},
      {"2023-02-29T00:00:00Z", false, 0, 0, 0},
      {"2024-04-31T00:00:00Z", false, 0, 0, 0},
      {"2024-00-10T00:00:00Z", false, 0, 0, 0},
      {"2024-13-10T00:00:00Z", false, 0, 0, 0},
      {"2024-03-00T00:00:00Z", false, 0, 0, 0},
      {"2024-03-05T24:00:00Z", false, 0, 0, 0},
      {"2024-03-05T08:60:00Z", false, 0, 0, 0},
      {"2024-03-05T08:12:60Z", false, 0, 0, 0},
      {"2024-03-05T08:12:44", false, 0, 0, 0},
      {"2024-03-05T08:12:44.Z", false, 0, 0, 0},
      {"2024-03-05T08:12:44+0200", false, 0, 0, 0},
      {"2024-03-05T08:12:44+24:00", false, 0, 0, 0},
      {"2024-03-05T08:12:44Z ", false, 0, 0, 0},
      {"2024-03-05 08:12:44Z", false, 0, 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.text));
    Instant got;
    ASSERT_EQ(ParseRFC3339(c.text, got), c.ok);
    if (!c.ok) continue;
    EXPECT_EQ(got.sec, c.sec);
    EXPECT_EQ(got.nsec, c.nsec);
    EXPECT_EQ(got.offset, c.offset);
  }
}

}  // namespace
}  // namespace common::runtime::util
