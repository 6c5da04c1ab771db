#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "common/runtime/logger/source_loc.h"

namespace common::runtime::logger {

// One frame of a call stack, inlined calls counted as frames of their own;
// file is empty when the frame could not be resolved.
struct StackFrame {
  std::string file;
  int line = 0;
};

// Where a log record reports itself. loc is the call site of the logging
// operation; a positive depth moves the position that many callers further
// out (a wrapper logging for its own caller passes 1), a negative one moves
// it inwards into the logger's own frames. The outer frames are found by
// walking the stack, inlined calls counted as frames of their own, so the
// walk happens only when depth is not 0. file is left empty (and line 0)
// when the position cannot be found, e.g. without debug information.
StackFrame SourcePosition(const Loc& loc, int depth);

// Picks the frame depth callers out from the call site loc among frames
// (innermost first, starting inside the logger). The call site is the first
// frame past the logger's own ones; when it does not show loc, a tail call
// has removed it and that frame counts as the call site's caller. Null when
// there is no such frame or it is unresolved.
const StackFrame* OuterFrame(const std::vector<StackFrame>& frames, const Loc& loc, int depth);

// Whether file is one of the logger's own sources (tests excluded).
bool IsLoggerSource(std::string_view file);

// The last two elements of path ("msgl/listener.cpp"). The path is scanned
// from its end, its very first character excluded; with fewer than two
// slashes it is kept whole.
std::string_view TrimmedPath(std::string_view path);

}  // namespace common::runtime::logger
