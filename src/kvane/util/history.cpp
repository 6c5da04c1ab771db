#include "kvane/util/history.h"

#include <string>

#include "kvane/util/datetime.h"

namespace kvane::util {
namespace {

// Letters of any script: ASCII letters and every byte of a multi-byte UTF-8
// sequence. Digits, punctuation and "/" (terminals, hosts, kernel versions)
// are no letters.
bool IsLetter(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || static_cast<unsigned char>(c) >= 0x80;
}

// Removes one word of letters and the single blank after it from the front.
bool TakeLetterWord(std::string_view& text) {
  size_t n = 0;
  while (n < text.size() && IsLetter(text[n])) ++n;
  if (n == 0 || n >= text.size() || text[n] != ' ') return false;
  text.remove_prefix(n + 1);
  return true;
}

bool IsDate(std::string_view text) { return ParseANSIC(text).first.has_value(); }

// True when the terminal column, after the first word and its blanks, is
// terminal as a whole word.
bool TerminalColumnIs(std::string_view line, std::string_view terminal) {
  const size_t blank = line.find(' ');
  if (blank == 0 || blank == std::string_view::npos) return false;
  std::string_view rest = line.substr(blank);
  while (!rest.empty() && rest.front() == ' ') rest.remove_prefix(1);
  return rest.starts_with(terminal) &&
         (rest.size() == terminal.size() || rest[terminal.size()] == ' ');
}

std::string_view TrimRight(std::string_view line) {
  while (!line.empty() && (line.back() == ' ' || line.back() == '\t' || line.back() == '\r')) {
    line.remove_suffix(1);
  }
  return line;
}

}  // namespace

bool IsHistoryClosingLine(std::string_view line) {
  line = TrimRight(line);
  // The file word: at the start of the line, followed by one blank.
  size_t blank = line.find(' ');
  if (blank == 0 || blank == std::string_view::npos) return false;
  std::string_view rest = line.substr(blank + 1);
  // The English wording, whatever form the date takes.
  if (rest.starts_with("begins ") || rest == "has no entries") return true;
  // A translated verb of one or two words, then nothing but the date.
  for (int words = 1; words <= 2; ++words) {
    if (!TakeLetterWord(rest)) return false;
    if (IsDate(rest)) return true;
  }
  return false;
}

bool IsBootOrShutdownLine(std::string_view line) {
  return TerminalColumnIs(line, "system boot") || TerminalColumnIs(line, "system down");
}

bool NewestBootIsRunningSoftReboot(std::string_view output) {
  while (!output.empty()) {
    const size_t end = output.find('\n');
    const std::string_view line = TrimRight(output.substr(0, end));
    if (TerminalColumnIs(line, "system boot")) {
      // Only the newest boot entry counts: an older soft reboot was ended by it.
      return line.starts_with("soft-reboot ") && line.ends_with(" still running");
    }
    if (end == std::string_view::npos) break;
    output.remove_prefix(end + 1);
  }
  return false;
}

bool RejectsCountOption(const common::exception::Error& err) {
  if (!err) return false;
  // The C library's getopt message for an unknown option letter.
  constexpr std::string_view kInvalid = "invalid option -- '";
  const std::string text = err->Message();
  for (size_t at = text.find(kInvalid); at != std::string::npos; at = text.find(kInvalid, at + 1)) {
    size_t letter = at + kInvalid.size();
    if (letter < text.size() && text[letter] >= '0' && text[letter] <= '9') return true;
  }
  return false;
}

}  // namespace kvane::util
