/*
 * Turns nlohmann JSON values into text, either whole (Dump) or cut off near a byte limit
 * (DumpWithin). Every overload calls the recursive Write template, which walks the value once and
 * appends to a single string. Numbers go to AppendFloat and strings to AppendString, while
 * containers recurse with depth + 1 to work out their indentation. Dump passes the largest size_t
 * as the limit, so its Write never stops early. DumpWithin empties out first and reports whether
 * the text stayed within max.
 */
#include "common/json/encode.h"

#include <charconv>
#include <cmath>
#include <limits>

#include "common/runtime/util/text.h"

namespace common::json {
namespace {

// With no precision given, to_chars writes the shortest text that reads back to exactly d.
void AppendFloat(std::string& out, double d) {
  if (!std::isfinite(d)) {
    out += "null";  // JSON has no NaN or infinity
    return;
  }
  char buf[64];
  double abs = std::fabs(d);
  std::to_chars_result res;
  // Zero takes the fixed branch and gives "0". 1e21 and 1e-7 switch to scientific, giving "1e+21"
  // and "1e-07", while 3600.0 stays fixed as "3600".
  if (abs != 0 && (abs < 1e-6 || abs >= 1e21)) {
    res = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific);
  } else {
    res = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::fixed);
  }
  out.append(buf, res.ptr);
}

// Appends the text of v to out; false as soon as out holds more than max
// bytes, leaving it cut there. The limit is checked after every token and
// line break, so the text never grows much beyond it: the indentation of a
// deep document multiplies its size.
template <class Json>
bool Write(std::string& out, const Json& v, int indent, bool html, int depth, size_t max) {
  // Each line break is followed by indent blanks per level, so indent 3 at depth 2 adds six. The
  // lambda reports whether out is still within max.
  auto newline = [&](int level) {
    out += '\n';
    out.append(static_cast<size_t>(indent) * static_cast<size_t>(level), ' ');
    return out.size() <= max;
  };
  switch (v.type()) {
    case nlohmann::json::value_t::null:
    case nlohmann::json::value_t::discarded:
      out += "null";
      break;
    case nlohmann::json::value_t::boolean:
      out += v.template get<bool>() ? "true" : "false";
      break;
    case nlohmann::json::value_t::number_integer:
      out += std::to_string(v.template get<int64_t>());
      break;
    case nlohmann::json::value_t::number_unsigned:
      out += std::to_string(v.template get<uint64_t>());
      break;
    case nlohmann::json::value_t::number_float:
      AppendFloat(out, v.template get<double>());
      break;
    case nlohmann::json::value_t::string:
      AppendString(out, v.template get_ref<const std::string&>(), html);
      break;
    // Binary values have no JSON text and are written as null, like discarded ones.
    case nlohmann::json::value_t::binary:
      out += "null";
      break;
    case nlohmann::json::value_t::array: {
      // Empty containers stay on one line even when indenting, as "[]" or "{}".
      if (v.empty()) {
        out += "[]";
        break;
      }
      out += '[';
      bool first = true;
      for (const auto& e : v) {
        if (!first) out += ',';
        first = false;
        // Each element starts on its own line one level deeper. With indent <= 0 no break is
        // added, so the layout is compact.
        if (indent > 0 && !newline(depth + 1)) return false;
        if (!Write(out, e, indent, html, depth + 1, max)) return false;
      }
      // The closing bracket goes back to the container's own level. The size check after the
      // switch covers this break.
      if (indent > 0) newline(depth);
      out += ']';
      break;
    }
    case nlohmann::json::value_t::object: {
      if (v.empty()) {
        out += "{}";
        break;
      }
      out += '{';
      bool first = true;
      for (auto it = v.begin(); it != v.end(); ++it) {
        if (!first) out += ',';
        first = false;
        if (indent > 0 && !newline(depth + 1)) return false;
        AppendString(out, it.key(), html);
        out += indent > 0 ? ": " : ":";
        if (!Write(out, it.value(), indent, html, depth + 1, max)) return false;
      }
      if (indent > 0) newline(depth);
      out += '}';
      break;
    }
  }
  // Scalars are checked only here, after their token is appended, so the last token may carry out
  // past max before false is returned.
  return out.size() <= max;
}

}  // namespace

void AppendString(std::string& out, std::string_view s, bool html) {
  static const char* kHex = "0123456789abcdef";
  out += '"';
  for (size_t i = 0; i < s.size();) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      switch (c) {
        case '"':
          out += "\\\"";
          break;
        case '\\':
          out += "\\\\";
          break;
        default:
          // The shared helper writes its short escapes, such as \n, \r and \t in the tests. When
          // it writes none, the byte falls through to the checks below.
          if (runtime::util::AppendShortEscape(out, c)) break;
          if (c < 0x20 || (html && (c == '<' || c == '>' || c == '&'))) {
            out += "\\u00";
            out += kHex[c >> 4];
            out += kHex[c & 15];
          } else {
            out += static_cast<char>(c);
          }
      }
      ++i;
      continue;
    }
    size_t n = runtime::util::Utf8SequenceLength(s, i);
    if (n == 0) {
      out += "\\ufffd";
      ++i;
      continue;
    }
    // E2 80 A8 and E2 80 A9 are the UTF-8 forms of U+2028 and U+2029, which are escaped. Other
    // valid sequences are copied as they stand.
    if (n == 3 && c == 0xE2 && static_cast<unsigned char>(s[i + 1]) == 0x80 &&
        (static_cast<unsigned char>(s[i + 2]) == 0xA8 ||
         static_cast<unsigned char>(s[i + 2]) == 0xA9)) {
      out += static_cast<unsigned char>(s[i + 2]) == 0xA8 ? "\\u2028" : "\\u2029";
    } else {
      out.append(s.substr(i, n));
    }
    i += n;
  }
  out += '"';
}

std::string Dump(const nlohmann::ordered_json& value, int indent, bool escape_html) {
  std::string out;
  Write(out, value, indent, escape_html, 0, std::numeric_limits<size_t>::max());
  return out;
}

std::string Dump(const nlohmann::json& value, int indent, bool escape_html) {
  std::string out;
  Write(out, value, indent, escape_html, 0, std::numeric_limits<size_t>::max());
  return out;
}

bool DumpWithin(const nlohmann::ordered_json& value, int indent, bool escape_html, size_t max,
                std::string& out) {
  // Clearing first means a false result leaves only this call's cut text, not whatever out held
  // before.
  out.clear();
  return Write(out, value, indent, escape_html, 0, max);
}

bool DumpWithin(const nlohmann::json& value, int indent, bool escape_html, size_t max,
                std::string& out) {
  out.clear();
  return Write(out, value, indent, escape_html, 0, max);
}

}  // namespace common::json
