#include "kvane/util/datetime.h"

#include <array>
#include <string>

#include "common/runtime/util/format.h"

namespace kvane::util {
namespace {

using common::runtime::util::Errorf;

constexpr std::array<std::string_view, 7> kDays = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
constexpr std::array<std::string_view, 12> kMonths = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                      "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

char Lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// Consumes text from the front as it matches; every step reports success.
class Cursor {
 public:
  explicit Cursor(std::string_view text) : rest_(text) {}

  bool Literal(char c) {
    if (rest_.empty() || rest_.front() != c) return false;
    rest_.remove_prefix(1);
    return true;
  }
  // Exactly n digits.
  bool Fixed(size_t n, unsigned& out) {
    if (rest_.size() < n) return false;
    out = 0;
    for (size_t i = 0; i < n; ++i) {
      if (!IsDigit(rest_[i])) return false;
      out = out * 10 + static_cast<unsigned>(rest_[i] - '0');
    }
    rest_.remove_prefix(n);
    return true;
  }
  // One or two digits.
  bool Short(unsigned& out) {
    if (rest_.empty() || !IsDigit(rest_[0])) return false;
    size_t n = rest_.size() > 1 && IsDigit(rest_[1]) ? 2 : 1;
    return Fixed(n, out);
  }
  // One of names, compared without regard to letter case; out is its index.
  template <size_t N>
  bool Name(const std::array<std::string_view, N>& names, unsigned& out) {
    if (rest_.size() < 3) return false;
    for (size_t i = 0; i < N; ++i) {
      const std::string_view name = names[i];
      if (Lower(rest_[0]) == Lower(name[0]) && Lower(rest_[1]) == Lower(name[1]) &&
          Lower(rest_[2]) == Lower(name[2])) {
        out = static_cast<unsigned>(i);
        rest_.remove_prefix(3);
        return true;
      }
    }
    return false;
  }
  bool Done() const { return rest_.empty(); }

 private:
  std::string_view rest_;
};

bool Leap(int64_t y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

unsigned DaysIn(unsigned month, int64_t year) {
  static constexpr unsigned kLengths[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return month == 2 && Leap(year) ? 29 : kLengths[month - 1];
}

Error Invalid(std::string_view text, std::string_view form) {
  return Errorf("cannot parse %s as %s", {"\"" + std::string(text) + "\"", form});
}

// The range checks shared by every form; an error names the field.
Error CheckRanges(std::string_view text, const CivilTime& c) {
  const char* bad = nullptr;
  if (c.month < 1 || c.month > 12) {
    bad = "month";
  } else if (c.day < 1 || c.day > DaysIn(c.month, c.year)) {
    bad = "day";
  } else if (c.hour > 23) {
    bad = "hour";
  } else if (c.minute > 59) {
    bad = "minute";
  } else if (c.second > 59) {
    bad = "second";
  }
  if (!bad) return nullptr;
  return Errorf("parsing time %s: %s out of range", {"\"" + std::string(text) + "\"", bad});
}

std::pair<std::optional<CivilTime>, Error> ParseNumeric(std::string_view text, bool seconds) {
  const char* form = seconds ? "YYYY-MM-DD HH:MM:SS" : "YYYY-MM-DD HH:MM";
  Cursor cur(text);
  CivilTime c;
  unsigned year = 0;
  bool ok = cur.Fixed(4, year) && cur.Literal('-') && cur.Fixed(2, c.month) && cur.Literal('-') &&
            cur.Fixed(2, c.day) && cur.Literal(' ') && cur.Short(c.hour) && cur.Literal(':') &&
            cur.Fixed(2, c.minute);
  if (ok && seconds) ok = cur.Literal(':') && cur.Fixed(2, c.second);
  if (!ok || !cur.Done()) return {std::nullopt, Invalid(text, form)};
  c.year = year;
  if (Error err = CheckRanges(text, c)) return {std::nullopt, err};
  return {c, nullptr};
}

}  // namespace

std::pair<std::optional<CivilTime>, Error> ParseDateMinutes(std::string_view text) {
  return ParseNumeric(text, false);
}

std::pair<std::optional<CivilTime>, Error> ParseDateSeconds(std::string_view text) {
  return ParseNumeric(text, true);
}

std::pair<std::optional<CivilTime>, Error> ParseANSIC(std::string_view text) {
  Cursor cur(text);
  CivilTime c;
  unsigned weekday = 0, month = 0, year = 0;
  bool ok =
      cur.Name(kDays, weekday) && cur.Literal(' ') && cur.Name(kMonths, month) && cur.Literal(' ');
  if (ok) {
    // "Mar  5": the day is padded with a blank to two places.
    if (cur.Literal(' ')) {
      ok = cur.Fixed(1, c.day);
    } else {
      ok = cur.Short(c.day);
    }
  }
  ok = ok && cur.Literal(' ') && cur.Short(c.hour) && cur.Literal(':') && cur.Fixed(2, c.minute) &&
       cur.Literal(':') && cur.Fixed(2, c.second) && cur.Literal(' ') && cur.Fixed(4, year);
  if (!ok || !cur.Done()) return {std::nullopt, Invalid(text, "Www Mmm dd hh:mm:ss yyyy")};
  c.month = month + 1;
  c.year = year;
  if (Error err = CheckRanges(text, c)) return {std::nullopt, err};
  return {c, nullptr};
}

}  // namespace kvane::util
