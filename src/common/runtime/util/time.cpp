#include "common/runtime/util/time.h"

#include <charconv>
#include <ctime>

namespace common::runtime::util {

bool ReadDigits(std::string_view s, size_t pos, size_t n, unsigned& out) {
  if (pos > s.size() || n > s.size() - pos) return false;
  out = 0;
  for (size_t i = pos; i < pos + n; ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
    out = out * 10 + static_cast<unsigned>(s[i] - '0');
  }
  return true;
}

bool IsLeapYear(int64_t y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

unsigned DaysInMonth(int64_t year, unsigned month) {
  static constexpr unsigned kLengths[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return month == 2 && IsLeapYear(year) ? 29 : kLengths[month - 1];
}

int64_t DaysFromCivil(int64_t y, unsigned m, unsigned d) {
  y -= m <= 2;
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

CivilTime CivilFromDays(int64_t z) {
  z += 719468;
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const unsigned doe = static_cast<unsigned>(z - era * 146097);
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  CivilTime c;
  c.day = doy - (153 * mp + 2) / 5 + 1;
  c.month = mp < 10 ? mp + 3 : mp - 9;
  c.year = static_cast<int64_t>(yoe) + era * 400 + (c.month <= 2);
  return c;
}

Instant ZeroInstant() { return Instant{DaysFromCivil(1, 1, 1) * 86400, 0, 0}; }

Instant FromUnix(int64_t sec, int32_t nsec) { return Instant{sec, nsec, 0}; }

Instant InUTC(Instant t) {
  t.offset = 0;
  return t;
}

Instant InLocal(Instant t) {
  time_t s = static_cast<time_t>(t.sec);
  struct tm tm {};
  t.offset = localtime_r(&s, &tm) ? static_cast<int32_t>(tm.tm_gmtoff) : 0;
  return t;
}

CivilTime ToCivil(const Instant& t) {
  int64_t local = t.sec + t.offset;
  int64_t days = local >= 0 ? local / 86400 : (local - 86399) / 86400;
  int64_t rem = local - days * 86400;
  CivilTime c = CivilFromDays(days);
  c.hour = static_cast<unsigned>(rem / 3600);
  c.minute = static_cast<unsigned>(rem / 60 % 60);
  c.second = static_cast<unsigned>(rem % 60);
  return c;
}

Instant FromCivilUTC(const CivilTime& c) {
  int64_t days = DaysFromCivil(c.year, c.month, c.day);
  return Instant{days * 86400 + int64_t{c.hour} * 3600 + int64_t{c.minute} * 60 + c.second, 0, 0};
}

Instant FromCivilLocal(const CivilTime& c) {
  struct tm tm {};
  tm.tm_year = static_cast<int>(c.year - 1900);
  tm.tm_mon = static_cast<int>(c.month) - 1;
  tm.tm_mday = static_cast<int>(c.day);
  tm.tm_hour = static_cast<int>(c.hour);
  tm.tm_min = static_cast<int>(c.minute);
  tm.tm_sec = static_cast<int>(c.second);
  tm.tm_isdst = -1;
  time_t s = mktime(&tm);
  return Instant{static_cast<int64_t>(s), 0, 0};
}

namespace {

void Append2(std::string& out, unsigned v) {
  out += static_cast<char>('0' + v / 10 % 10);
  out += static_cast<char>('0' + v % 10);
}

}  // namespace

std::string FormatRFC3339Nano(const Instant& t) {
  CivilTime c = ToCivil(t);
  std::string out;
  out.reserve(36);
  std::string year = std::to_string(c.year);
  if (c.year >= 0 && year.size() < 4) out.append(4 - year.size(), '0');
  out += year;
  out += '-';
  Append2(out, c.month);
  out += '-';
  Append2(out, c.day);
  out += 'T';
  Append2(out, c.hour);
  out += ':';
  Append2(out, c.minute);
  out += ':';
  Append2(out, c.second);
  if (t.nsec > 0) {
    char frac[10];
    int32_t n = t.nsec;
    for (int i = 8; i >= 0; --i) {
      frac[i] = static_cast<char>('0' + n % 10);
      n /= 10;
    }
    int len = 9;
    while (len > 0 && frac[len - 1] == '0') --len;
    out += '.';
    out.append(frac, len);
  }
  if (t.offset == 0) {
    out += 'Z';
  } else {
    int32_t off = t.offset;
    out += off < 0 ? '-' : '+';
    if (off < 0) off = -off;
    Append2(out, static_cast<unsigned>(off / 3600));
    out += ':';
    Append2(out, static_cast<unsigned>(off / 60 % 60));
  }
  return out;
}

bool ParseRFC3339(std::string_view s, Instant& out) {
  unsigned y, mo, d, h, mi, se;
  if (!ReadDigits(s, 0, 4, y) || s.size() < 20 || s[4] != '-' || !ReadDigits(s, 5, 2, mo) ||
      s[7] != '-' || !ReadDigits(s, 8, 2, d) || (s[10] != 'T' && s[10] != 't') ||
      !ReadDigits(s, 11, 2, h) || s[13] != ':' || !ReadDigits(s, 14, 2, mi) || s[16] != ':' ||
      !ReadDigits(s, 17, 2, se)) {
    return false;
  }
  if (mo < 1 || mo > 12 || d < 1 || d > DaysInMonth(y, mo) || h > 23 || mi > 59 || se > 59) {
    return false;
  }
  size_t pos = 19;
  int32_t nsec = 0;
  if (pos < s.size() && s[pos] == '.') {
    ++pos;
    size_t start = pos;
    int digits = 0;
    while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') {
      if (digits < 9) {
        nsec = nsec * 10 + (s[pos] - '0');
        ++digits;
      }
      ++pos;
    }
    if (pos == start) return false;
    for (; digits < 9; ++digits) nsec *= 10;
  }
  int32_t offset = 0;
  if (pos >= s.size()) return false;
  if (s[pos] == 'Z' || s[pos] == 'z') {
    ++pos;
  } else if (s[pos] == '+' || s[pos] == '-') {
    unsigned oh, om;
    if (!ReadDigits(s, pos + 1, 2, oh) || pos + 3 >= s.size() || s[pos + 3] != ':' ||
        !ReadDigits(s, pos + 4, 2, om) || oh > 23 || om > 59) {
      return false;
    }
    offset = static_cast<int32_t>(oh * 3600 + om * 60) * (s[pos] == '-' ? -1 : 1);
    pos += 6;
  } else {
    return false;
  }
  if (pos != s.size()) return false;
  CivilTime c{y, mo, d, h, mi, se};
  Instant t = FromCivilUTC(c);
  t.sec -= offset;
  t.nsec = nsec;
  t.offset = offset;
  out = t;
  return true;
}

namespace {

class SystemClockImpl : public Clock {
 public:
  Instant Now() const override {
    struct timespec ts {};
    clock_gettime(CLOCK_REALTIME, &ts);
    return Instant{static_cast<int64_t>(ts.tv_sec), static_cast<int32_t>(ts.tv_nsec), 0};
  }
};

}  // namespace

std::shared_ptr<Clock> SystemClock() {
  static std::shared_ptr<Clock> clock = std::make_shared<SystemClockImpl>();
  return clock;
}

}  // namespace common::runtime::util
