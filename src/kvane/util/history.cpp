#include "kvane/util/history.h"

namespace kvane::util {

bool IsHistoryClosingLine(std::string_view line) {
  // "<file> begins <date>": a word, one blank, "begins", one blank. An entry
  // line has its terminal in second place, and no terminal is called begins.
  size_t blank = line.find(' ');
  if (blank == 0 || blank == std::string_view::npos) return false;
  constexpr std::string_view kBegins = " begins ";
  return line.substr(blank, kBegins.size()) == kBegins;
}

}  // namespace kvane::util
