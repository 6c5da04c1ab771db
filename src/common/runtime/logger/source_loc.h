#pragma once

// The call-site position taken by the logging operations. It is
// std::source_location wherever the compiler supports it; clang before 15
// lacks the builtin that libstdc++'s std::source_location needs, and there an
// equivalent made from the older position builtins stands in.

#include <version>

#if defined(__cpp_lib_source_location)
#include <source_location>
#endif

namespace common::runtime::logger {

#if defined(__cpp_lib_source_location)
using Loc = std::source_location;
#else
class Loc {
 public:
  static constexpr Loc current(const char* file = __builtin_FILE(),
                               const char* function = __builtin_FUNCTION(),
                               unsigned line = __builtin_LINE(),
                               unsigned column = __builtin_COLUMN()) noexcept {
    Loc loc;
    loc.file_ = file;
    loc.function_ = function;
    loc.line_ = line;
    loc.column_ = column;
    return loc;
  }
  constexpr const char* file_name() const noexcept { return file_; }
  constexpr const char* function_name() const noexcept { return function_; }
  constexpr unsigned line() const noexcept { return line_; }
  constexpr unsigned column() const noexcept { return column_; }

 private:
  const char* file_ = "";
  const char* function_ = "";
  unsigned line_ = 0;
  unsigned column_ = 0;
};
#endif

}  // namespace common::runtime::logger
