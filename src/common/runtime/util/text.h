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

// How much of a text from outside (a request, a file, a command) is echoed
// into a header, an error body or a log line.
inline constexpr size_t kExcerptBytes = 200;

// text itself when it holds at most limit bytes; otherwise its first limit
// bytes (fewer when that would split a UTF-8 sequence) followed by
// " ... (N bytes in all)", N being the length of the whole text.
std::string Excerpt(std::string_view text, size_t limit = kExcerptBytes);

}  // namespace common::runtime::util
