#include "common/runtime/logger/caller.h"

#include <backtrace.h>
#include <link.h>

#include <algorithm>
#include <cstdint>
#include <mutex>
#include <vector>

#include "common/exception/exception.h"

namespace common::runtime::logger {
namespace {

backtrace_state* State() {
  static backtrace_state* state = backtrace_create_state(
      nullptr, /*threaded=*/1, [](void*, const char*, int) {}, nullptr);
  return state;
}

// Address range of the executable's own segments: only its debug
// information is read, never that of shared libraries.
struct ExeRange {
  std::uintptr_t lo = UINTPTR_MAX;
  std::uintptr_t hi = 0;
};

const ExeRange& OwnRange() {
  static ExeRange range = [] {
    ExeRange r;
    dl_iterate_phdr(
        [](dl_phdr_info* info, size_t, void* data) -> int {
          auto* out = static_cast<ExeRange*>(data);
          for (int i = 0; i < info->dlpi_phnum; ++i) {
            const auto& ph = info->dlpi_phdr[i];
            if (ph.p_type != PT_LOAD) continue;
            std::uintptr_t start = info->dlpi_addr + ph.p_vaddr;
            out->lo = std::min(out->lo, start);
            out->hi = std::max(out->hi, start + ph.p_memsz);
          }
          return 1;  // the first object is the executable itself
        },
        &r);
    return r;
  }();
  return range;
}

// The frames of pc, innermost inlined call first; one unknown frame when
// the address cannot be resolved.
void AppendFrames(std::uintptr_t pc, std::vector<StackFrame>& out) {
  const ExeRange& range = OwnRange();
  size_t before = out.size();
  if (pc >= range.lo && pc < range.hi && State() != nullptr) {
    static std::mutex mu;  // libbacktrace's lazy reads are not re-entrant
    std::lock_guard lock(mu);
    backtrace_pcinfo(
        State(), pc,
        [](void* data, std::uintptr_t, const char* file, int line, const char*) -> int {
          auto* frames = static_cast<std::vector<StackFrame>*>(data);
          frames->push_back({file ? file : "", file ? line : 0});
          return 0;
        },
        [](void*, const char*, int) {}, &out);
  }
  if (out.size() == before) out.push_back({});
}

}  // namespace

bool IsLoggerSource(std::string_view file) {
  static const std::string_view dir = [] {
    std::string_view self = __FILE__;
    return self.substr(0, self.find_last_of('/') + 1);
  }();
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
  long target = static_cast<long>(site) + depth - (shows_site ? 0 : 1);
  if (target < 0 || target >= static_cast<long>(frames.size())) return nullptr;
  const StackFrame& f = frames[static_cast<size_t>(target)];
  return f.file.empty() ? nullptr : &f;
}

__attribute__((noinline)) void SourcePosition(const Loc& loc, int depth, std::string& file,
                                              int& line) {
  file = loc.file_name();
  line = static_cast<int>(loc.line());
  if (depth == 0) return;
  std::vector<StackFrame> frames;
  for (std::uintptr_t pc : exception::CaptureStack(0, 64)) AppendFrames(pc, frames);
  const StackFrame* f = OuterFrame(frames, loc, depth);
  file = f ? f->file : std::string();
  line = f ? f->line : 0;
}

std::string_view TrimmedPath(std::string_view path) {
  int slashes = 0;
  for (size_t i = path.size(); i-- > 1;) {
    if (path[i] == '/' && ++slashes == 2) return path.substr(i + 1);
  }
  return path;
}

}  // namespace common::runtime::logger
