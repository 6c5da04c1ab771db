#include "common/runtime/util/format.h"

#include <charconv>
#include <cmath>
#include <cstdio>

#include "common/exception/exception.h"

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

std::string Sprintf(std::string_view format, const Arg* args, size_t nargs) {
  std::string out;
  out.reserve(format.size() + 16 * nargs);
  size_t next = 0;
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
    args[next++].FormatTo(out, verb, plus);
  }
  if (next < nargs) {
    out += "%!(EXTRA ";
    for (size_t k = next; k < nargs; ++k) {
      if (k > next) out += ", ";
      args[k].AppendTyped(out);
    }
    out += ')';
  }
  return out;
}

std::string Sprintf(std::string_view format, Args args) {
  return Sprintf(format, args.begin(), args.size());
}

std::string Sprintf(std::string_view format, const std::vector<Arg>& args) {
  return Sprintf(format, args.data(), args.size());
}

exception::Error Errorf(std::string_view format, Args args) {
  return exception::MakeError(Sprintf(format, args));
}

}  // namespace common::runtime::util
