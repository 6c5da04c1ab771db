#include "common/runtime/util/format.h"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>

#include "common/exception/exception.h"
#include "common/runtime/util/text.h"

namespace common::runtime::util {
namespace {

void AppendHex(std::string& out, uint64_t v) {
  char buf[20];
  auto res = std::to_chars(buf, buf + sizeof buf, v, 16);
  out.append(buf, res.ptr);
}

void AppendShortestDouble(std::string& out, double d) {
  if (std::isnan(d)) {
    out += "NaN";
    return;
  }
  if (std::isinf(d)) {
    out += d > 0 ? "+Inf" : "-Inf";
    return;
  }
  char buf[64];
  auto res = std::to_chars(buf, buf + sizeof buf, d);
  out.append(buf, res.ptr);
}

}  // namespace

const char* Arg::TypeName() const {
  switch (kind_) {
    case Kind::kInt:
      return "int";
    case Kind::kUint:
      return "uint";
    case Kind::kDouble:
      return "float64";
    case Kind::kBool:
      return "bool";
    case Kind::kString:
      return "string";
    case Kind::kError:
      return "error";
    case Kind::kObject:
      return "object";
    case Kind::kNil:
      return "<nil>";
  }
  return "?";
}

void Arg::AppendDefault(std::string& out, bool plus) const {
  switch (kind_) {
    case Kind::kInt:
      out += std::to_string(i_);
      break;
    case Kind::kUint:
      out += std::to_string(u_);
      break;
    case Kind::kDouble:
      AppendShortestDouble(out, d_);
      break;
    case Kind::kBool:
      out += b_ ? "true" : "false";
      break;
    case Kind::kString:
      out.append(s_);
      break;
    case Kind::kError:
      err_->FormatTo(out, 'v', plus);
      break;
    case Kind::kObject:
      obj_->FormatTo(out, plus);
      break;
    case Kind::kNil:
      out += "<nil>";
      break;
  }
}

void Arg::AppendTyped(std::string& out) const {
  if (kind_ == Kind::kNil) {
    out += "<nil>";
    return;
  }
  out += TypeName();
  out += '=';
  AppendDefault(out, false);
}

void Arg::FormatTo(std::string& out, char verb, bool plus) const {
  auto mismatch = [&] {
    out += "%!";
    out += verb;
    out += '(';
    AppendTyped(out);
    out += ')';
  };
  // A coded error prints nothing under a directive other than %s and %v.
  if (kind_ == Kind::kError && verb != 's' && verb != 'v' &&
      dynamic_cast<const exception::Exception*>(err_) != nullptr) {
    return;
  }
  switch (verb) {
    case 'v':
      AppendDefault(out, plus);
      return;
    case 'd':
      if (kind_ == Kind::kInt) {
        out += std::to_string(i_);
      } else if (kind_ == Kind::kUint) {
        out += std::to_string(u_);
      } else {
        mismatch();
      }
      return;
    case 's':
      if (kind_ == Kind::kString) {
        out.append(s_);
      } else if (kind_ == Kind::kError) {
        err_->FormatTo(out, 's', plus);
      } else if (kind_ == Kind::kObject) {
        obj_->FormatTo(out, plus);
      } else {
        mismatch();
      }
      return;
    case 'x':
      if (kind_ == Kind::kString) {
        static const char* kDigits = "0123456789abcdef";
        for (unsigned char c : s_) {
          out += kDigits[c >> 4];
          out += kDigits[c & 15];
        }
      } else if (kind_ == Kind::kUint) {
        AppendHex(out, u_);
      } else if (kind_ == Kind::kInt) {
        if (i_ < 0) {
          out += '-';
          AppendHex(out, 0 - static_cast<uint64_t>(i_));
        } else {
          AppendHex(out, static_cast<uint64_t>(i_));
        }
      } else {
        mismatch();
      }
      return;
    default:
      mismatch();
  }
}

namespace {

bool NeedsEscape(unsigned char c) { return c < 0x20 || c >= 0x7f; }

// Length of the leading run of whole 8-byte words of text that hold only
// printable ASCII (0x20 to 0x7e), so that nothing in them needs a look.
size_t PlainAsciiPrefix(std::string_view text) {
  constexpr uint64_t kOnes = 0x0101010101010101u;
  constexpr uint64_t kHigh = 0x8080808080808080u;
  size_t n = 0;
  while (text.size() - n >= 8) {
    uint64_t w;
    std::memcpy(&w, text.data() + n, 8);
    // A byte below 0x20 (exact for limits up to 0x80), or one of 0x7f and
    // above: w + 1 carries it into the high bit, or the high bit is set.
    const uint64_t below = (w - 0x20 * kOnes) & ~w & kHigh;
    const uint64_t above = ((w + kOnes) | w) & kHigh;
    if (below | above) break;
    n += 8;
  }
  return n;
}

void AppendByteEscape(std::string& out, const char* prefix, unsigned char c) {
  static constexpr char kDigits[] = "0123456789abcdef";
  out += prefix;
  out += kDigits[c >> 4];
  out += kDigits[c & 15];
}

// A coded error's detailed form is its code line, its frames (lines that
// begin with a tab) and, when it has a cause, the cause's own form and a
// line end. whole is that form of err as printed for verb and plus. Only
// the code and the causes' messages are escaped; a form that does not have
// this shape is escaped whole, so nothing unexpected passes unescaped.
void AppendEscapedError(std::string& out, const exception::ErrorBase& err, char verb, bool plus,
                        std::string_view whole) {
  const auto* coded = dynamic_cast<const exception::Exception*>(&err);
  if (coded == nullptr) {
    AppendEscaped(out, whole);
    return;
  }
  const std::string code = coded->GetErrorCode();
  std::string_view rest = whole;
  if (rest.size() <= code.size() || !rest.starts_with(code) || rest[code.size()] != '\n') {
    AppendEscaped(out, whole);
    return;
  }
  AppendEscaped(out, code);
  out += '\n';
  rest.remove_prefix(code.size() + 1);
  if (verb == 's') {
    AppendEscaped(out, rest);  // empty: %s prints the code line alone
    return;
  }

  const exception::Error inner = coded->GetInnerError();
  std::string innerText;
  if (inner) inner->FormatTo(innerText, 'v', plus);
  const size_t tail = inner ? innerText.size() + 1 : 0;
  if (rest.size() < tail ||
      (inner &&
       (rest.back() != '\n' || rest.substr(rest.size() - tail, innerText.size()) != innerText))) {
    AppendEscaped(out, rest);
    return;
  }

  std::string_view frames = rest.substr(0, rest.size() - tail);
  while (!frames.empty()) {
    size_t end = frames.find('\n');
    std::string_view line = frames.substr(0, end);
    frames.remove_prefix(end == std::string_view::npos ? frames.size() : end + 1);
    size_t tabs = line.find_first_not_of('\t');
    if (tabs == std::string_view::npos) tabs = line.size();
    if (tabs == 0) {
      // Not a frame: kept on the line it was on, but with nothing unescaped.
      AppendEscaped(out, line);
      if (end != std::string_view::npos) out += "\\n";
      continue;
    }
    out.append(line.substr(0, tabs));
    AppendEscaped(out, line.substr(tabs));
    if (end != std::string_view::npos) out += '\n';
  }
  if (inner) {
    AppendEscapedError(out, *inner, 'v', plus, innerText);
    out += '\n';
  }
}

std::string Format(std::string_view format, const Arg* args, size_t nargs, bool escape) {
  std::string out;
  out.reserve(format.size() + 16 * nargs);
  size_t next = 0;
  std::string value;
  for (size_t i = 0; i < format.size(); ++i) {
    char c = format[i];
    if (c != '%') {
      out += c;
      continue;
    }
    if (i + 1 >= format.size()) {
      out += "%!(NOVERB)";
      break;
    }
    bool plus = false;
    size_t j = i + 1;
    while (j < format.size() && (format[j] == '+' || format[j] == '-' || format[j] == '#' ||
                                 format[j] == ' ' || format[j] == '0')) {
      if (format[j] == '+') plus = true;
      ++j;
    }
    if (j >= format.size()) {
      out += "%!(NOVERB)";
      break;
    }
    char verb = format[j];
    i = j;
    if (verb == '%') {
      out += '%';
      continue;
    }
    if (next >= nargs) {
      out += "%!";
      out += verb;
      out += "(MISSING)";
      continue;
    }
    const Arg& arg = args[next++];
    if (!escape) {
      arg.FormatTo(out, verb, plus);
      continue;
    }
    value.clear();
    arg.FormatTo(value, verb, plus);
    if (arg.error() != nullptr && (verb == 's' || verb == 'v')) {
      AppendEscapedError(out, *arg.error(), verb, plus, value);
    } else {
      AppendEscaped(out, value);
    }
  }
  if (next < nargs) {
    value.clear();
    value += "%!(EXTRA ";
    for (size_t k = next; k < nargs; ++k) {
      if (k > next) value += ", ";
      args[k].AppendTyped(value);
    }
    value += ')';
    if (escape) {
      AppendEscaped(out, value);
    } else {
      out += value;
    }
  }
  return out;
}

}  // namespace

void AppendEscaped(std::string& out, std::string_view text) {
  out.reserve(out.size() + text.size());
  size_t clean = 0;  // start of the run not yet appended
  size_t i = 0;
  while (i < text.size()) {
    // Plain ASCII is by far the common case: skip it eight bytes at a time.
    if (size_t ascii = PlainAsciiPrefix(text.substr(i)); ascii > 0) {
      i += ascii;
      continue;
    }
    const auto c = static_cast<unsigned char>(text[i]);
    if (!NeedsEscape(c)) {
      ++i;
      continue;
    }
    size_t len = c >= 0x80 ? Utf8SequenceLength(text, i) : 0;
    // C1 controls are well-formed UTF-8 (0xC2 0x80 to 0xC2 0x9F) yet act as
    // control characters on some terminals.
    const bool c1 = len == 2 && c == 0xC2 && static_cast<unsigned char>(text[i + 1]) < 0xA0;
    if (len > 0 && !c1) {
      i += len;
      continue;
    }
    out.append(text.substr(clean, i - clean));
    if (c1) {
      AppendByteEscape(out, "\\u00", static_cast<unsigned char>(text[i + 1]));
      i += 2;
    } else {
      if (!AppendShortEscape(out, c)) AppendByteEscape(out, "\\x", c);
      ++i;
    }
    clean = i;
  }
  out.append(text.substr(clean));
}

std::string Sprintf(std::string_view format, Args args) {
  return Format(format, args.begin(), args.size(), false);
}

std::string Sprintf(std::string_view format, const std::vector<Arg>& args) {
  return Format(format, args.data(), args.size(), false);
}

std::string SprintfEscaped(std::string_view format, Args args) {
  return Format(format, args.begin(), args.size(), true);
}

exception::Error Errorf(std::string_view format, Args args) {
  return exception::MakeError(Sprintf(format, args));
}

}  // namespace common::runtime::util
