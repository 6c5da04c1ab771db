#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace common::runtime::util {

// Whether a and b are the same text when ASCII letters are compared without
// regard to case. Other bytes, UTF-8 included, must match exactly, so the
// answer never depends on the process's locale.
bool EqualFoldASCII(std::string_view a, std::string_view b);

// Byte length of the well-formed UTF-8 sequence (RFC 3629) that starts at
// text[i]: 1 for an ASCII byte, 2 to 4 for a whole multi-byte sequence, and 0
// when the bytes there are not one (a stray continuation byte, an overlong
// form, a surrogate, a code point past U+10FFFF, or a cut-off end).
// i must be less than text.size().
size_t Utf8SequenceLength(std::string_view text, size_t i);

// Appends the two-character escape that JSON strings and escaped log values
// share for a line feed, a carriage return or a tab (a backslash, then n, r
// or t) and returns true; any other byte appends nothing and returns false.
inline bool AppendShortEscape(std::string& out, unsigned char c) {
  switch (c) {
    case '\n':
      out += "\\n";
      return true;
    case '\r':
      out += "\\r";
      return true;
    case '\t':
      out += "\\t";
      return true;
    default:
      return false;
  }
}

// How much of a text from outside (a request, a file, a command) is echoed
// into a header, an error body or a log line.
inline constexpr size_t kExcerptBytes = 200;

// text itself when it holds at most limit bytes; otherwise its first limit
// bytes (fewer when that would split a UTF-8 sequence) followed by
// " ... (N bytes in all)", N being the length of the whole text.
std::string Excerpt(std::string_view text, size_t limit = kExcerptBytes);

// text written as printable ASCII: every byte outside 0x20 to 0x7e (and the
// blank itself when escapeBlank) as \xNN with upper-case hexadecimal digits.
// When that form would pass limit bytes it is cut after a whole byte's form
// and ends in " ... (N bytes in all)", N the length of text, all of it within
// limit (limit must leave room for that note: 64 bytes are enough). The
// note's own blanks are escaped too when escapeBlank.
std::string EscapedExcerpt(std::string_view text, size_t limit, bool escapeBlank);

// Appends text with every byte outside 0x20 to 0x7e written as \xNN, except
// the line feed and the tab, which stay: multi-line text keeps its lines and
// a call stack its indentation.
void AppendEscapedLines(std::string& out, std::string_view text);

}  // namespace common::runtime::util
