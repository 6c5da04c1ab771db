// Module common::runtime::util: small helpers every module shares: the
// printf-style formatting of this file, text, time and the process's
// arguments. Nothing here opens a file or knows the plug-in's records.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

#include "common/exception/error.h"

namespace common::runtime::util {

// A value that prints itself under %v (plus=false) and %+v (plus=true), for
// records whose %+v form includes field names.
class Formattable {
 public:
  virtual ~Formattable() = default;
  virtual void FormatTo(std::string& out, bool plus) const = 0;
};

// One argument of a printf-style format. Built implicitly from the values the
// system logs: integers, texts, truth values, floating numbers, errors (a null
// error prints "<nil>"), records (Formattable; a null pointer prints "<nil>").
class Arg {
 public:
  enum class Kind { kInt, kUint, kDouble, kBool, kString, kError, kObject, kNil };

  Arg(int v) : kind_(Kind::kInt), i_(v) {}
  Arg(long v) : kind_(Kind::kInt), i_(v) {}
  Arg(long long v) : kind_(Kind::kInt), i_(v) {}
  Arg(unsigned v) : kind_(Kind::kUint), u_(v) {}
  Arg(unsigned long v) : kind_(Kind::kUint), u_(v) {}
  Arg(unsigned long long v) : kind_(Kind::kUint), u_(v) {}
  Arg(double v) : kind_(Kind::kDouble), d_(v) {}
  Arg(bool v) : kind_(Kind::kBool), b_(v) {}
  Arg(const char* v) : kind_(Kind::kString), s_(v) {}
  Arg(std::string_view v) : kind_(Kind::kString), s_(v) {}
  Arg(const std::string& v) : kind_(Kind::kString), s_(v) {}
  Arg(const exception::Error& v) : kind_(v ? Kind::kError : Kind::kNil), err_(v.get()) {}
  Arg(const Formattable& v) : kind_(Kind::kObject), obj_(&v) {}
  Arg(const Formattable* v) : kind_(v ? Kind::kObject : Kind::kNil), obj_(v) {}
  Arg(std::nullptr_t) : kind_(Kind::kNil) {}

  Kind kind() const { return kind_; }
  // The error this argument holds, or null.
  const exception::ErrorBase* error() const { return kind_ == Kind::kError ? err_ : nullptr; }
  // Appends this value for the directive verb ('d', 's', 'x', 'v', ...).
  void FormatTo(std::string& out, char verb, bool plus) const;
  // Appends "type=value" (or "<nil>"), the form used in mismatch marks.
  void AppendTyped(std::string& out) const;

 private:
  // Go-style type name used in mismatch marks such as %!d(string=hi).
  const char* TypeName() const;
  void AppendDefault(std::string& out, bool plus) const;

  Kind kind_;
  int64_t i_ = 0;
  uint64_t u_ = 0;
  double d_ = 0;
  bool b_ = false;
  std::string_view s_;
  const exception::ErrorBase* err_ = nullptr;
  const Formattable* obj_ = nullptr;
};

using Args = std::initializer_list<Arg>;

// printf-style formatting: %d (integer), %s (text), %x (lower-case hex of
// integers and text bytes), %v and %+v (default form), %%. A directive whose
// argument does not fit is marked in the text (%!d(string=x), %!s(MISSING),
// %!(EXTRA int=1)) instead of failing.
std::string Sprintf(std::string_view format, Args args = {});
std::string Sprintf(std::string_view format, const std::vector<Arg>& args);

// An error whose message is the formatted text.
[[nodiscard]] exception::Error Errorf(std::string_view format, Args args = {});

// Appends text so that it cannot break or garble a log line: line feed,
// carriage return and tab as \n, \r and \t, other control characters as
// \xNN (C1 controls, U+0080 to U+009F, as \u0080 to \u009f), and each byte
// that is not part of well-formed UTF-8 as \xNN. Well-formed text, non-ASCII
// letters included, is appended unchanged; a backslash is not doubled, so
// an escape and the same characters typed literally read alike.
void AppendEscaped(std::string& out, std::string_view text);

// Sprintf for log lines: the format's own text is written as it is, and each
// value substituted for a directive is escaped as by AppendEscaped, since
// values carry text from outside (user and terminal names, hosts, request
// identifiers, command output, and error texts that quote them). A coded
// error keeps the line breaks and tabs of its own layout: its code line and
// its call stack are made here, from this executable's symbols, and print
// one frame per line so they stay readable; every message inside it (its
// causes' texts) is escaped like any other value. A cause's message still
// begins a line of its own, as the layout has it, but it can no longer
// break into further lines, and the causes made here open with words of
// their own ("invalid request target", "open", "unexpected EOF") before any
// quoted outside text.
std::string SprintfEscaped(std::string_view format, Args args = {});

}  // namespace common::runtime::util
