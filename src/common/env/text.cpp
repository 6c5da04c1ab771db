#include "common/env/text.h"

#include <cstdint>

namespace common::env {
namespace {

// Decodes the code point starting at text[pos]; len is its byte length.
// Invalid or truncated sequences decode as U+FFFD with length 1.
char32_t DecodeAt(std::string_view text, size_t pos, size_t& len) {
  const auto b0 = static_cast<uint8_t>(text[pos]);
  len = 1;
  if (b0 < 0x80) return b0;
  size_t need;
  char32_t cp;
  if ((b0 & 0xE0) == 0xC0) {
    need = 2;
    cp = b0 & 0x1F;
  } else if ((b0 & 0xF0) == 0xE0) {
    need = 3;
    cp = b0 & 0x0F;
  } else if ((b0 & 0xF8) == 0xF0) {
    need = 4;
    cp = b0 & 0x07;
  } else {
    return 0xFFFD;
  }
  if (pos + need > text.size()) return 0xFFFD;
  for (size_t i = 1; i < need; ++i) {
    const auto b = static_cast<uint8_t>(text[pos + i]);
    if ((b & 0xC0) != 0x80) return 0xFFFD;
    cp = (cp << 6) | (b & 0x3F);
  }
  // Overlong forms are not the characters they spell.
  if ((need == 2 && cp < 0x80) || (need == 3 && cp < 0x800) || (need == 4 && cp < 0x10000)) {
    return 0xFFFD;
  }
  len = need;
  return cp;
}

// Byte length of the white-space code point that ends at text[end-1], or 0.
size_t SpaceEndingAt(std::string_view text, size_t end) {
  const size_t first = end >= 3 ? end - 3 : 0;
  for (size_t start = end; start-- > first;) {
    const auto b = static_cast<uint8_t>(text[start]);
    if ((b & 0xC0) == 0x80 && start > first) continue;
    size_t len = 0;
    char32_t cp = DecodeAt(text, start, len);
    return start + len == end && IsSpace(cp) ? len : 0;
  }
  return 0;
}

}  // namespace

bool IsSpace(char32_t c) {
  switch (c) {
    case ' ':
    case '\t':
    case '\n':
    case '\v':
    case '\f':
    case '\r':
    case 0x85:
    case 0xA0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000:
      return true;
    default:
      return c >= 0x2000 && c <= 0x200A;
  }
}

std::string_view TrimSpace(std::string_view text) {
  size_t begin = 0;
  while (begin < text.size()) {
    size_t len = 0;
    if (!IsSpace(DecodeAt(text, begin, len))) break;
    begin += len;
  }
  size_t end = text.size();
  while (end > begin) {
    size_t len = SpaceEndingAt(text, end);
    if (len == 0 || end - len < begin) break;
    end -= len;
  }
  return text.substr(begin, end - begin);
}

}  // namespace common::env
