#include "kvane/util/datetime.h"

#include <array>
#include <string>

#include "common/runtime/util/format.h"
#include "common/runtime/util/text.h"

namespace kvane::util {
namespace {

using common::runtime::util::Errorf;

using common::runtime::util::DaysInMonth;
using common::runtime::util::kMonthAbbreviations;
using common::runtime::util::kWeekdayAbbreviations;

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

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
    if (!common::runtime::util::ReadDigits(rest_, 0, n, out)) return false;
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
    for (size_t i = 0; i < N; ++i) {
      const std::string_view name = names[i];
      if (common::runtime::util::EqualFoldASCII(rest_.substr(0, name.size()), name)) {
        out = static_cast<unsigned>(i);
        rest_.remove_prefix(name.size());
        return true;
      }
    }
    return false;
  }
  bool Done() const { return rest_.empty(); }

 private:
  std::string_view rest_;
};

Error Invalid(std::string_view text, std::string_view form) {
  return Errorf("cannot parse %s as %s", {"\"" + std::string(text) + "\"", form});
}

// The range checks shared by every form; an error names the field.
Error CheckRanges(std::string_view text, const CivilTime& c) {
  const char* bad = nullptr;
  if (c.month < 1 || c.month > 12) {
    bad = "month";
  } else if (c.day < 1 || c.day > DaysInMonth(c.year, c.month)) {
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
  bool ok = cur.Name(kWeekdayAbbreviations, weekday) && cur.Literal(' ') &&
            cur.Name(kMonthAbbreviations, month) && cur.Literal(' ');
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
