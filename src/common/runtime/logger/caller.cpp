/*
 * Finds the source position a log record reports. Depth 0 gives the call site itself. Any other
 * depth captures the stack, expands each address into its inlined frames, skips past the logger's
 * own frames, and counts outwards from there. Frames are assigned to the logger by the directory
 * of this source file, and TrimmedPath lets a frame be matched against the call site.
 */
#include "common/runtime/logger/caller.h"

#include <algorithm>
#include <cstdint>
#include <vector>

#include "common/exception/exception.h"

namespace common::runtime::logger {
namespace {

// The frames of pc, innermost inlined call first; one unknown frame when
// the address cannot be resolved.
void AppendFrames(std::uintptr_t pc, std::vector<StackFrame>& out) {
  auto positions = exception::ResolvePositions(pc);
  if (positions.empty()) {
    // An unresolved address still adds one empty frame, so the frames after it keep their distance
    // from the call site.
    out.push_back({});
    return;
  }
  for (auto& [file, line] : positions) out.push_back({std::move(file), line});
}

}  // namespace

bool IsLoggerSource(std::string_view file) {
  // Computed once: the directory of this file, with its trailing slash.
  static const std::string_view dir = [] {
    std::string_view self = __FILE__;
    return self.substr(0, self.find_last_of('/') + 1);
  }();
  // A path must be longer than the directory, so the directory itself and "" are rejected. A
  // further slash marks a subdirectory.
  if (file.size() <= dir.size() || file.substr(0, dir.size()) != dir) return false;
  file.remove_prefix(dir.size());
  if (file.find('/') != std::string_view::npos) return false;
  constexpr std::string_view kTest = "_test.cpp";
  return !(file.size() >= kTest.size() && file.substr(file.size() - kTest.size()) == kTest);
}

const StackFrame* OuterFrame(const std::vector<StackFrame>& frames, const Loc& loc, int depth) {
  // Inlining and tail calls inside the logger change how many of its frames
  // there are, not their files.
  size_t site = 0;
  while (site < frames.size() && !IsLoggerSource(frames[site].file)) ++site;
  while (site < frames.size() && IsLoggerSource(frames[site].file)) ++site;
  if (site >= frames.size()) return nullptr;
  const StackFrame& first = frames[site];
  const bool shows_site = first.line == static_cast<int>(loc.line()) &&
                          TrimmedPath(first.file) == TrimmedPath(loc.file_name());
  // With the call site at index 4, depth 1 picks index 5. If a tail call removed the call site's
  // frame, index 4 is already its caller, so depth 1 picks index 4.
  long target = static_cast<long>(site) + depth - (shows_site ? 0 : 1);
  if (target < 0 || target >= static_cast<long>(frames.size())) return nullptr;
  const StackFrame& f = frames[static_cast<size_t>(target)];
  return f.file.empty() ? nullptr : &f;
}

__attribute__((noinline)) StackFrame SourcePosition(const Loc& loc, int depth) {
  if (depth == 0) return {loc.file_name(), static_cast<int>(loc.line())};
  std::vector<StackFrame> frames;
  for (std::uintptr_t pc : exception::CaptureStack(0, 64)) AppendFrames(pc, frames);
  const StackFrame* f = OuterFrame(frames, loc, depth);
  return f ? *f : StackFrame{};
}

std::string_view TrimmedPath(std::string_view path) {
  int slashes = 0;
  // The loop stops before index 0, so a leading slash never counts and "/a/b.cpp" is returned
  // whole.
  for (size_t i = path.size(); i-- > 1;) {
    if (path[i] == '/' && ++slashes == 2) return path.substr(i + 1);
  }
  return path;
}

}  // namespace common::runtime::logger
