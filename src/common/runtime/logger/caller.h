#pragma once

#include <source_location>
#include <string>
#include <string_view>

namespace common::runtime::logger {

// Where a log record reports itself. loc is the call site of the logging
// operation; a positive depth moves the position that many callers further
// out (a wrapper logging for its own caller passes 1), a negative one moves
// it inwards into the logger's own frames. The outer frames are found by
// walking the stack, inlined calls counted as frames of their own, so the
// walk happens only when depth is not 0. file is left empty (and line 0)
// when the position cannot be found, e.g. without debug information.
void SourcePosition(const std::source_location& loc, int depth, std::string& file, int& line);

// The last two elements of path ("msgl/listener.cpp"). The path is scanned
// from its end, its very first character excluded; with fewer than two
// slashes it is kept whole.
std::string_view TrimmedPath(std::string_view path);

}  // namespace common::runtime::logger
