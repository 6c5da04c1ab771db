#include "common/plugin/protocol/http/target.h"

#include <cctype>

#include "common/runtime/util/format.h"

namespace common::plugin::protocol::http {
namespace {

bool IsAlnum(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

bool IsTokenChar(unsigned char c) {
  if (IsAlnum(c)) return true;
  switch (c) {
    case '!':
    case '#':
    case '$':
    case '%':
    case '&':
    case '\'':
    case '*':
    case '+':
    case '-':
    case '.':
    case '^':
    case '_':
    case '`':
    case '|':
    case '~':
      return true;
    default:
      return false;
  }
}

// Bytes that may stand unescaped in a re-serialised path.
bool KeptInPath(unsigned char c) {
  if (IsAlnum(c)) return true;
  switch (c) {
    case '-':
    case '_':
    case '.':
    case '~':
    case '$':
    case '&':
    case '+':
    case ',':
    case '/':
    case ':':
    case ';':
    case '=':
    case '@':
      return true;
    default:
      return false;
  }
}

// Whether a path as sent is already a fit escaped form and can be kept verbatim.
bool ValidEncodedPath(std::string_view raw) {
  for (unsigned char c : raw) {
    switch (c) {
      case '!':
      case '\'':
      case '(':
      case ')':
      case '*':
      case '[':
      case ']':
      case '%':
        continue;
      default:
        if (!KeptInPath(c)) return false;
    }
  }
  return true;
}

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::pair<std::string, exception::Error> Unescape(std::string_view raw) {
  std::string out;
  out.reserve(raw.size());
  for (size_t i = 0; i < raw.size(); ++i) {
    if (raw[i] != '%') {
      out += raw[i];
      continue;
    }
    int hi = i + 1 < raw.size() ? HexValue(raw[i + 1]) : -1;
    int lo = i + 2 < raw.size() ? HexValue(raw[i + 2]) : -1;
    if (hi < 0 || lo < 0) {
      return {"", runtime::util::Errorf("invalid URL escape \"%s\"",
                                        {raw.substr(i, std::min<size_t>(3, raw.size() - i))})};
    }
    out += static_cast<char>(hi * 16 + lo);
    i += 2;
  }
  return {std::move(out), nullptr};
}

std::string Escape(std::string_view path) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : path) {
    if (KeptInPath(c)) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

// Length of a leading "scheme:" (RFC 3986: a letter, then letters, digits, '+', '-', '.'),
// or 0 when there is none.
size_t SchemeLength(std::string_view s) {
  if (s.empty() || !std::isalpha(static_cast<unsigned char>(s[0]))) return 0;
  for (size_t i = 1; i < s.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c == ':') return i;
    if (!IsAlnum(c) && c != '+' && c != '-' && c != '.') return 0;
  }
  return 0;
}

}  // namespace

std::pair<Target, exception::Error> ParseTarget(std::string_view raw) {
  if (raw == "*") return {Target{"*", "*"}, nullptr};

  std::string prefix;  // scheme and authority of an absolute-form target
  std::string_view rest = raw;
  if (raw.empty() || raw.front() != '/') {
    size_t scheme_len = SchemeLength(raw);
    if (scheme_len == 0 || raw.substr(scheme_len, 3) != "://") {
      return {Target{}, runtime::util::Errorf("invalid request target \"%s\"", {raw})};
    }
    for (char c : raw.substr(0, scheme_len)) {
      prefix += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
    rest = raw.substr(scheme_len + 3);
    size_t authority_end = rest.find_first_of("/?");
    if (authority_end == std::string_view::npos) authority_end = rest.size();
    prefix += "://";
    prefix.append(rest.substr(0, authority_end));
    rest.remove_prefix(authority_end);
  }

  size_t question = rest.find('?');
  std::string_view raw_path = rest.substr(0, question);
  auto [decoded, err] = Unescape(raw_path);
  if (err) return {Target{}, err};

  Target t;
  t.Path = std::move(prefix);
  t.Path += ValidEncodedPath(raw_path) ? std::string(raw_path) : Escape(decoded);
  if (question != std::string_view::npos) t.Path.append(rest.substr(question));
  t.DecodedPath = std::move(decoded);
  return {std::move(t), nullptr};
}

bool ValidHeaderName(std::string_view name) {
  if (name.empty()) return false;
  for (unsigned char c : name) {
    if (!IsTokenChar(c)) return false;
  }
  return true;
}

std::string CanonicalHeaderKey(std::string_view name) {
  std::string out(name);
  for (unsigned char c : name) {
    if (!IsTokenChar(c)) return out;
  }
  bool upper = true;
  for (char& c : out) {
    if (upper && c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    if (!upper && c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    upper = c == '-';
  }
  return out;
}

}  // namespace common::plugin::protocol::http
