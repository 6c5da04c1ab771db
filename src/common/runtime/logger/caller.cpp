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

struct Frame {
  std::string file;
  int line = 0;
};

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
void AppendFrames(std::uintptr_t pc, std::vector<Frame>& out) {
  const ExeRange& range = OwnRange();
  size_t before = out.size();
  if (pc >= range.lo && pc < range.hi && State() != nullptr) {
    static std::mutex mu;  // libbacktrace's lazy reads are not re-entrant
    std::lock_guard lock(mu);
    backtrace_pcinfo(
        State(), pc,
        [](void* data, std::uintptr_t, const char* file, int line, const char*) -> int {
          auto* frames = static_cast<std::vector<Frame>*>(data);
          frames->push_back({file ? file : "", file ? line : 0});
          return 0;
        },
        [](void*, const char*, int) {}, &out);
  }
  if (out.size() == before) out.push_back({});
}

// Frames of the logger's implementation: sources beside this one, tests
// excluded.
bool IsInternal(const Frame& f) {
  static const std::string_view dir = [] {
    std::string_view self = __FILE__;
    return self.substr(0, self.find_last_of('/') + 1);
  }();
  std::string_view file = f.file;
  if (file.size() <= dir.size() || file.substr(0, dir.size()) != dir) return false;
  file.remove_prefix(dir.size());
  if (file.find('/') != std::string_view::npos) return false;
  constexpr std::string_view kTest = "_test.cpp";
  return !(file.size() >= kTest.size() && file.substr(file.size() - kTest.size()) == kTest);
}

}  // namespace

__attribute__((noinline)) void SourcePosition(const std::source_location& loc, int depth,
                                              std::string& file, int& line) {
  file = loc.file_name();
  line = static_cast<int>(loc.line());
  if (depth == 0) return;
  std::vector<Frame> frames;
  for (std::uintptr_t pc : exception::CaptureStack(0, 64)) AppendFrames(pc, frames);
  // The call site is the first frame past the logger's own ones; inlining
  // and tail calls change how many of those there are, not their files.
  size_t site = 0;
  while (site < frames.size() && !IsInternal(frames[site])) ++site;
  while (site < frames.size() && IsInternal(frames[site])) ++site;
  long target = static_cast<long>(site) + depth;
  if (site >= frames.size() || target < 0 || target >= static_cast<long>(frames.size()) ||
      frames[static_cast<size_t>(target)].file.empty()) {
    file.clear();
    line = 0;
    return;
  }
  file = frames[static_cast<size_t>(target)].file;
  line = frames[static_cast<size_t>(target)].line;
}

std::string_view TrimmedPath(std::string_view path) {
  int slashes = 0;
  for (size_t i = path.size(); i-- > 1;) {
    if (path[i] == '/' && ++slashes == 2) return path.substr(i + 1);
  }
  return path;
}

}  // namespace common::runtime::logger
