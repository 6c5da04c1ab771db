#include "common/exception/exception.h"

#include <backtrace.h>
#include <cxxabi.h>
#include <dlfcn.h>
#include <elf.h>
#include <link.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>

#include "common/exception/frame_table.h"

namespace common::exception {
namespace {

constexpr int kMaxFrames = 32;

backtrace_state* State() {
  static backtrace_state* state = backtrace_create_state(
      nullptr, /*threaded=*/1, [](void*, const char*, int) {}, nullptr);
  return state;
}

// Address range and load address of this executable's own loaded segments.
// Resolving frames of other objects would make libbacktrace read their
// (possibly huge) debug data.
struct ExeRange {
  std::uintptr_t lo = UINTPTR_MAX;
  std::uintptr_t hi = 0;
  std::uintptr_t base = 0;
};

const ExeRange& OwnRange() {
  static ExeRange range = [] {
    ExeRange r;
    dl_iterate_phdr(
        [](dl_phdr_info* info, size_t, void* data) -> int {
          auto* out = static_cast<ExeRange*>(data);
          out->base = info->dlpi_addr;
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

// The table the build put into this executable: a found address costs a few
// small reads instead of loading the debug information.
const FrameTable* OwnFrameTable() {
  static const std::unique_ptr<FrameTable> table = [] {
    auto [t, err] = ReadFrameTable("/proc/self/exe");
    return std::move(t);
  }();
  return table.get();
}

// libbacktrace's lazy reads are not re-entrant across threads.
std::mutex& ResolveMutex() {
  static std::mutex mu;
  return mu;
}

std::string Demangle(const char* name) {
  if (name == nullptr) return "";
  int status = 0;
  char* out = abi::__cxa_demangle(name, nullptr, nullptr, &status);
  std::string text = status == 0 && out ? out : name;
  std::free(out);
  // Compiler-made copies of a function ("foo() [clone .cold]") are the same function.
  for (auto pos = text.find(" [clone "); pos != std::string::npos; pos = text.find(" [clone ")) {
    auto end = text.find(']', pos);
    text.erase(pos, end == std::string::npos ? std::string::npos : end - pos + 1);
  }
  return text;
}

struct PcInfo {
  FrameRecord record;
  int frames = 0;
  std::string error;
};

// Resolves pc through the debug information and symbol table of state.
void ResolveWith(backtrace_state* state, std::uintptr_t pc, PcInfo& info) {
  backtrace_pcinfo(
      state, pc,
      [](void* data, std::uintptr_t, const char* file, int line, const char* fn) -> int {
        auto* out = static_cast<PcInfo*>(data);
        out->record.positions.push_back({file ? file : "", file ? line : 0});
        if (fn == nullptr) return 0;
        if (out->frames++ == 0) {
          out->record.found = true;
          out->record.function = Demangle(fn);
          out->record.file = file ? file : "";
          out->record.line = line;
        }
        return 0;
      },
      [](void* data, const char* msg, int) {
        auto* out = static_cast<PcInfo*>(data);
        if (out->error.empty()) out->error = msg;
      },
      &info);
  // Debug information names functions without their scope; the symbol table
  // has the qualified name. It is only right when the address is not inside
  // an inlined call, whose code belongs to the symbol of the caller.
  if (info.frames <= 1) {
    std::string symbol;
    backtrace_syminfo(
        state, pc,
        [](void* data, std::uintptr_t, const char* sym, std::uintptr_t, std::uintptr_t) {
          if (sym != nullptr) *static_cast<std::string*>(data) = Demangle(sym);
        },
        [](void*, const char*, int) {}, &symbol);
    if (!symbol.empty()) {
      info.record.found = true;
      info.record.function = symbol;
    }
  }
}

FrameRecord Resolve(std::uintptr_t pc) {
  const auto& range = OwnRange();
  if (pc < range.lo || pc >= range.hi || State() == nullptr) return {};
  FrameRecord record;
  if (const FrameTable* table = OwnFrameTable(); table && table->Find(pc - range.base, record)) {
    return record;
  }
  std::lock_guard lock(ResolveMutex());
  PcInfo info;
  ResolveWith(State(), pc, info);
  return std::move(info.record);
}

class ExceptionImpl : public Exception {
 public:
  ExceptionImpl(std::string code, Error inner, std::vector<std::uintptr_t> callers)
      : error_code_(std::move(code)), inner_(std::move(inner)), callers_(std::move(callers)) {}

  std::string Message() const override { return error_code_; }
  std::string GetErrorCode() const override { return error_code_; }
  Error GetInnerError() const override { return inner_; }
  const std::map<std::string, std::string>* GetData() const override { return nullptr; }

  void FormatTo(std::string& out, char verb, bool plus) const override {
    out += error_code_;
    out += '\n';
    if (verb == 's') return;
    AppendFrames(out, callers_, plus ? callers_.size() : 1);
    if (inner_) {
      inner_->FormatTo(out, 'v', plus);
      out += '\n';
    }
  }

 private:
  std::string error_code_;
  Error inner_;
  std::vector<std::uintptr_t> callers_;
};

}  // namespace

__attribute__((noinline)) std::vector<std::uintptr_t> CaptureStack(int skip, int max) {
  struct Collect {
    std::vector<std::uintptr_t> pcs;
    int max;
  } collect{{}, max};
  collect.pcs.reserve(max);
  if (State() == nullptr) return {};
  // skip + 1 drops this function's own frame.
  backtrace_simple(
      State(), skip + 1,
      [](void* data, std::uintptr_t pc) -> int {
        auto* c = static_cast<Collect*>(data);
        if (pc == 0 || pc == UINTPTR_MAX) return 1;
        c->pcs.push_back(pc);
        return static_cast<int>(c->pcs.size()) >= c->max ? 1 : 0;
      },
      [](void*, const char*, int) {}, &collect);
  return collect.pcs;
}

void AppendFrames(std::string& out, const std::vector<std::uintptr_t>& pcs, size_t limit) {
  for (size_t i = 0; i < pcs.size() && i < limit; ++i) {
    FrameRecord info = Resolve(pcs[i]);
    if (!info.found) {
      out += "\t\tunknown:0\n";
      continue;
    }
    out += "\t\t";
    out += info.function;
    out += "\n\t";
    out += info.file;
    out += ':';
    out += std::to_string(info.line);
    out += '\n';
  }
}

__attribute__((noinline)) Error New(std::string code, Error inner) {
  // Skip New itself: the first frame is New's caller.
  auto callers = CaptureStack(1, kMaxFrames);
  return std::make_shared<ExceptionImpl>(std::move(code), std::move(inner), std::move(callers));
}

std::string CodeOf(const Error& err) {
  if (!err) return "";
  if (auto* coded = dynamic_cast<const Exception*>(err.get())) return coded->GetErrorCode();
  return err->Message();
}

FrameRecord ResolveFrame(std::uintptr_t pc) { return Resolve(pc); }

std::vector<SourceLine> ResolvePositions(std::uintptr_t pc) { return Resolve(pc).positions; }

std::pair<std::vector<FrameRecord>, Error> ResolveFileFrames(
    const std::string& path, const std::vector<std::uintptr_t>& pcs) {
  std::string createError;
  backtrace_state* state = backtrace_create_state(
      path.c_str(), /*threaded=*/0,
      [](void* data, const char* msg, int) { *static_cast<std::string*>(data) = msg; },
      &createError);
  if (state == nullptr) return {{}, MakeError("resolve " + path + ": " + createError)};
  // libbacktrace places a position-independent executable at the load
  // address of the process that reads it, a fixed-address one where linked.
  std::uintptr_t base = 0;
  {
    Elf64_Ehdr eh{};
    std::ifstream file(path, std::ios::binary);
    if (!file.read(reinterpret_cast<char*>(&eh), sizeof eh) ||
        std::memcmp(eh.e_ident, ELFMAG, SELFMAG) != 0) {
      return {{}, MakeError("resolve " + path + ": not an ELF file")};
    }
    if (eh.e_type == ET_DYN) base = OwnRange().base;
  }
  std::vector<FrameRecord> records;
  records.reserve(pcs.size());
  for (std::uintptr_t pc : pcs) {
    PcInfo info;
    ResolveWith(state, base + pc, info);
    if (!info.error.empty()) return {{}, MakeError("resolve " + path + ": " + info.error)};
    records.push_back(std::move(info.record));
  }
  return {std::move(records), nullptr};
}

std::string CurrentStackText() {
  std::string out;
  AppendFrames(out, CaptureStack(1, kMaxFrames), kMaxFrames);
  return out;
}

// Out of line and never inlined, so that skipping one frame skips exactly
// the constructor and the first frame is the function that made the failure.
__attribute__((noinline)) Failure::Failure(const std::string& what)
    : std::runtime_error(what), stack_(CaptureStack(1, kMaxFrames)) {}

std::string Failure::StackText() const {
  std::string out;
  AppendFrames(out, stack_, kMaxFrames);
  return out;
}

}  // namespace common::exception
