#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

namespace common::runtime::util {

// A point in time: seconds and nanoseconds since the Unix epoch, plus the
// zone offset (seconds east of UTC) it is shown in. Covers year 1 onwards,
// so the zero instant 0001-01-01T00:00:00Z is representable.
struct Instant {
  int64_t sec = 0;
  int32_t nsec = 0;
  int32_t offset = 0;

  int64_t UnixSeconds() const { return sec; }
  friend bool operator==(const Instant& a, const Instant& b) {
    return a.sec == b.sec && a.nsec == b.nsec;
  }
  friend bool operator<(const Instant& a, const Instant& b) {
    return a.sec < b.sec || (a.sec == b.sec && a.nsec < b.nsec);
  }
};

// 0001-01-01T00:00:00Z.
Instant ZeroInstant();
Instant FromUnix(int64_t sec, int32_t nsec = 0);

// The same moment shown in UTC / in the host's local zone.
Instant InUTC(Instant t);
Instant InLocal(Instant t);

// RFC 3339 with up to nine fraction digits, trailing zeros dropped, "Z" for a
// zero offset, else "+hh:mm" / "-hh:mm".
std::string FormatRFC3339Nano(const Instant& t);
// Parses RFC 3339 (with or without fraction); false on any deviation.
bool ParseRFC3339(std::string_view text, Instant& out);

// Pieces shared by the parsers of the time texts this system reads (RFC 3339,
// the host commands' dates, the build's compile date). The forms differ too
// much for one parser; what they have in common lives here.

// English month ("Jan" to "Dec") and weekday ("Sun" to "Sat") abbreviations.
inline constexpr std::array<std::string_view, 12> kMonthAbbreviations = {
    "Jan", "Feb", "Mar", "Apr", "May", "Jun", "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
inline constexpr std::array<std::string_view, 7> kWeekdayAbbreviations = {
    "Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};

// Exactly n ASCII digits at text[pos] as a number; false (out unspecified)
// when text ends first or one of them is not a digit.
bool ReadDigits(std::string_view text, size_t pos, size_t n, unsigned& out);

bool IsLeapYear(int64_t year);
// The number of days of month (1 to 12) in year, proleptic Gregorian.
unsigned DaysInMonth(int64_t year, unsigned month);

struct CivilTime {
  int64_t year = 1970;
  unsigned month = 1, day = 1, hour = 0, minute = 0, second = 0;
};

// Days since 1970-01-01 of a proleptic Gregorian date, and back (the date at
// midnight).
int64_t DaysFromCivil(int64_t y, unsigned m, unsigned d);
CivilTime CivilFromDays(int64_t days);
// Broken-down UTC time of t (its offset is applied first).
CivilTime ToCivil(const Instant& t);
// The moment a wall-clock time denotes in UTC / in the host's local zone.
Instant FromCivilUTC(const CivilTime& c);
Instant FromCivilLocal(const CivilTime& c);

// The source of the current time; tests inject a fixed one.
class Clock {
 public:
  virtual ~Clock() = default;
  virtual Instant Now() const = 0;
};
std::shared_ptr<Clock> SystemClock();

}  // namespace common::runtime::util
