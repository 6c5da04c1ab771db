#pragma once

#include <string_view>

namespace common::env {

// True for the Unicode white-space code point c: blank, \t, \n, \v, \f, \r,
// U+0085, U+00A0 and the space separators (U+1680, U+2000..U+200A, U+2028,
// U+2029, U+202F, U+205F, U+3000).
bool IsSpace(char32_t c);

// text without leading and trailing Unicode white space. Invalid UTF-8 is
// never white space, so a stray byte stops the trimming where it stands.
std::string_view TrimSpace(std::string_view text);

}  // namespace common::env
