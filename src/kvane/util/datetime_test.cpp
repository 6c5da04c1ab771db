#include "kvane/util/datetime.h"

#include <gtest/gtest.h>

#include <string>

namespace kvane::util {
namespace {

using Parser = std::pair<std::optional<CivilTime>, Error> (*)(std::string_view);

std::string Show(const CivilTime& c) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%04lld-%02u-%02u %02u:%02u:%02u", static_cast<long long>(c.year),
                c.month, c.day, c.hour, c.minute, c.second);
  return buf;
}

// Every form in one table: the text, and either the wall-clock time it names
// or the error it gives.
TEST(DateTimeTest, Forms) {
  struct Case {
    const char* form;
    Parser parse;
    std::string_view text;
    std::string want;  // the time, or the error text
  } cases[] = {
      {"minutes", ParseDateMinutes, "2024-03-05 08:12", "2024-03-05 08:12:00"},
      {"minutes", ParseDateMinutes, "2024-03-05 8:12", "2024-03-05 08:12:00"},
      {"minutes", ParseDateMinutes, "2024-02-29 23:59", "2024-02-29 23:59:00"},
      {"minutes", ParseDateMinutes, "2024-03-05 08:12:44",
       "cannot parse \"2024-03-05 08:12:44\" as YYYY-MM-DD HH:MM"},
      {"minutes", ParseDateMinutes, "2024-3-05 08:12",
       "cannot parse \"2024-3-05 08:12\" as YYYY-MM-DD HH:MM"},
      {"minutes", ParseDateMinutes, "2023-02-29 08:12",
       "parsing time \"2023-02-29 08:12\": day out of range"},
      {"minutes", ParseDateMinutes, "2024-11-31 08:12",
       "parsing time \"2024-11-31 08:12\": day out of range"},
      {"minutes", ParseDateMinutes, "2024-00-05 08:12",
       "parsing time \"2024-00-05 08:12\": month out of range"},
      {"minutes", ParseDateMinutes, "2024-03-05 08:60",
       "parsing time \"2024-03-05 08:60\": minute out of range"},
      {"seconds", ParseDateSeconds, "2024-03-05 08:12:44", "2024-03-05 08:12:44"},
      {"seconds", ParseDateSeconds, "2024-03-05 08:12",
       "cannot parse \"2024-03-05 08:12\" as YYYY-MM-DD HH:MM:SS"},
      {"seconds", ParseDateSeconds, "2024-03-05 08:12:60",
       "parsing time \"2024-03-05 08:12:60\": second out of range"},
      {"ANSI C", ParseANSIC, "Tue Mar  5 08:12:44 2024", "2024-03-05 08:12:44"},
      {"ANSI C", ParseANSIC, "Fri Mar 15 08:12:44 2024", "2024-03-15 08:12:44"},
      {"ANSI C", ParseANSIC, "Tue Mar 5 8:12:44 2024", "2024-03-05 08:12:44"},
      {"ANSI C", ParseANSIC, "THU dec 31 23:59:59 2099", "2099-12-31 23:59:59"},
      // The weekday is a name, not checked against the date.
      {"ANSI C", ParseANSIC, "Sun Jan  1 00:00:00 2023", "2023-01-01 00:00:00"},
      {"ANSI C", ParseANSIC, "Tue Mar   5 08:12:44 2024",
       "cannot parse \"Tue Mar   5 08:12:44 2024\" as Www Mmm dd hh:mm:ss yyyy"},
      {"ANSI C", ParseANSIC, "Tue Mrz  5 08:12:44 2024",
       "cannot parse \"Tue Mrz  5 08:12:44 2024\" as Www Mmm dd hh:mm:ss yyyy"},
      {"ANSI C", ParseANSIC, "Di Mar  5 08:12:44 2024",
       "cannot parse \"Di Mar  5 08:12:44 2024\" as Www Mmm dd hh:mm:ss yyyy"},
      {"ANSI C", ParseANSIC, "Tue Mar  5 08:12:44 2024 ",
       "cannot parse \"Tue Mar  5 08:12:44 2024 \" as Www Mmm dd hh:mm:ss yyyy"},
      {"ANSI C", ParseANSIC, "Tue Feb 30 08:12:44 2024",
       "parsing time \"Tue Feb 30 08:12:44 2024\": day out of range"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.form) + ": " + std::string(c.text));
    auto [civil, err] = c.parse(c.text);
    EXPECT_EQ(civil.has_value(), err == nullptr);
    EXPECT_EQ(civil ? Show(*civil) : common::exception::MessageOf(err), c.want);
  }
}

}  // namespace
}  // namespace kvane::util
