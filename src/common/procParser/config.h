#pragma once

#include <map>
#include <string>
#include <vector>

namespace common::procParser {

// How a line is split into fields.
using Mode = int;
inline constexpr Mode ModeKeyValue = 10;   // at ":", then each piece at " "
inline constexpr Mode ModeTabular = 20;    // at " "
inline constexpr Mode ModeSeparator = 30;  // at Config::Separator

struct Config {
  Mode ParserMode = 0;
  bool IgnoreNewLine = false;  // skip lines of length zero
  int KeyField = 0;            // zero-based index of the field that keys a line
  std::string Separator;       // separator mode only
};

struct Line {
  std::vector<std::string> Values;
  friend bool operator==(const Line&, const Line&) = default;
};

struct Data {
  std::vector<Line> Lines;          // every line read and not skipped, in order
  std::map<std::string, Line> Map;  // key field -> the last line with that key
};

}  // namespace common::procParser
