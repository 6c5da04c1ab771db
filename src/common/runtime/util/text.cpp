#include "common/runtime/util/text.h"

namespace common::runtime::util {
namespace {

unsigned char FoldASCII(unsigned char c) {
  return c >= 'A' && c <= 'Z' ? static_cast<unsigned char>(c - 'A' + 'a') : c;
}

}  // namespace

bool EqualFoldASCII(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (FoldASCII(static_cast<unsigned char>(a[i])) !=
        FoldASCII(static_cast<unsigned char>(b[i]))) {
      return false;
    }
  }
  return true;
}

size_t Utf8SequenceLength(std::string_view text, size_t i) {
  const auto at = [&](size_t k) { return static_cast<unsigned char>(text[i + k]); };
  const unsigned char lead = at(0);
  if (lead < 0x80) return 1;
  size_t len;
  unsigned char lo = 0x80, hi = 0xBF;  // range of the second byte
  if (lead >= 0xC2 && lead <= 0xDF) {
    len = 2;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    len = 3;
    if (lead == 0xE0) lo = 0xA0;  // no overlong forms
    if (lead == 0xED) hi = 0x9F;  // no surrogates
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    len = 4;
    if (lead == 0xF0) lo = 0x90;  // no overlong forms
    if (lead == 0xF4) hi = 0x8F;  // nothing beyond U+10FFFF
  } else {
    return 0;
  }
  if (text.size() - i < len) return 0;
  if (at(1) < lo || at(1) > hi) return 0;
  for (size_t k = 2; k < len; ++k) {
    if (at(k) < 0x80 || at(k) > 0xBF) return 0;
  }
  return len;
}

std::string Excerpt(std::string_view text, size_t limit) {
  if (text.size() <= limit) return std::string(text);
  // Back off over continuation bytes so that a multi-byte sequence is not
  // split; at most three of them belong to the sequence that is cut.
  size_t cut = limit;
  for (int k = 0; k < 3 && cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80; ++k) {
    --cut;
  }
  if ((static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) cut = limit;  // not UTF-8 anyway
  std::string out(text.substr(0, cut));
  out += " ... (";
  out += std::to_string(text.size());
  out += " bytes in all)";
  return out;
}

namespace {

constexpr char kHexDigits[] = "0123456789ABCDEF";

void AppendHexByte(std::string& out, unsigned char u) {
  out += "\\x";
  out += kHexDigits[u >> 4];
  out += kHexDigits[u & 15];
}

}  // namespace

std::string EscapedExcerpt(std::string_view text, size_t limit, bool escapeBlank) {
  const auto plain = [escapeBlank](unsigned char u) {
    return u > 0x20 && u < 0x7f ? true : u == 0x20 && !escapeBlank;
  };
  size_t written = 0;
  for (unsigned char u : text) written += plain(u) ? 1 : 4;
  std::string out;
  if (written <= limit) {
    out.reserve(written);
    for (unsigned char u : text) {
      if (plain(u)) {
        out += static_cast<char>(u);
      } else {
        AppendHexByte(out, u);
      }
    }
    return out;
  }
  std::string note;
  for (char ch : " ... (" + std::to_string(text.size()) + " bytes in all)") {
    if (ch == ' ' && escapeBlank) {
      note += "\\x20";
    } else {
      note += ch;
    }
  }
  const size_t room = limit > note.size() ? limit - note.size() : 0;
  out.reserve(limit);
  for (unsigned char u : text) {
    const size_t width = plain(u) ? 1 : 4;
    if (out.size() + width > room) break;
    if (width == 1) {
      out += static_cast<char>(u);
    } else {
      AppendHexByte(out, u);
    }
  }
  out += note;
  return out;
}

void AppendEscapedLines(std::string& out, std::string_view text) {
  for (unsigned char u : text) {
    if (u == '\n' || u == '\t' || (u >= 0x20 && u < 0x7f)) {
      out += static_cast<char>(u);
    } else {
      AppendHexByte(out, u);
    }
  }
}

}  // namespace common::runtime::util
