#include "common/env/child_environment.h"

#include <array>
#include <string_view>

extern char** environ;

namespace common::env {
namespace {

constexpr std::string_view kLocale = "LC_ALL=C.UTF-8";

// Every variable bash (or sh) acts on at start-up or while it runs a -c
// command line to run code, trace, or change how words, globs and cd are
// read: the command lines the collectors run mean the same under any
// environment the agent was started with.
constexpr std::array<std::string_view, 24> kShellVariables = {
    "BASH_ENV",      "ENV",        "SHELLOPTS", "BASHOPTS",   "PS0",
    "PS1",           "PS2",        "PS3",       "PS4",        "PROMPT_COMMAND",
    "BASH_XTRACEFD", "GLOBIGNORE", "CDPATH",    "IFS",        "POSIXLY_CORRECT",
    "BASH_COMPAT",   "EXECIGNORE", "FIGNORE",   "TIMEFORMAT", "BASH_LOADABLES_PATH",
    "BASH_ARGV0",    "INPUTRC",    "TMOUT",     "GLOBSORT",
};

// Every variable the GNU C library itself erases from the environment of a
// privileged (AT_SECURE: set-user-ID, set-group-ID or file-capability)
// program: the union of its list (UNSECURE_ENVVARS in
// sysdeps/generic/unsecvars.h) in release 2.36 (Debian 12) and 2.41
// (Debian 13), with MALLOC_CHECK_, which 2.36 erases through its tunables
// rather than that list. Each names code or data the child would load from
// wherever the variable points (LD_LIBRARY_PATH, LD_PRELOAD, LD_AUDIT,
// GCONV_PATH, LOCPATH, NLSPATH...), changes how the dynamic loader, the
// allocator or the resolver behaves, or moves where files are made or read
// (TMPDIR, TZDIR). The children are the host's own programs, which need
// none of them.
constexpr std::array<std::string_view, 36> kLibraryVariables = {
    "GCONV_PATH",
    "GETCONF_DIR",
    "GLIBC_TUNABLES",
    "HOSTALIASES",
    "LD_AUDIT",
    "LD_BIND_NOT",
    "LD_BIND_NOW",
    "LD_DEBUG",
    "LD_DEBUG_OUTPUT",
    "LD_DYNAMIC_WEAK",
    "LD_HWCAP_MASK",
    "LD_LIBRARY_PATH",
    "LD_ORIGIN_PATH",
    "LD_PRELOAD",
    "LD_PROFILE",
    "LD_SHOW_AUXV",
    "LD_USE_LOAD_BIAS",
    "LD_VERBOSE",
    "LD_WARN",
    "LOCALDOMAIN",
    "LOCPATH",
    "MALLOC_ARENA_MAX",
    "MALLOC_ARENA_TEST",
    "MALLOC_CHECK_",
    "MALLOC_MMAP_MAX_",
    "MALLOC_MMAP_THRESHOLD_",
    "MALLOC_PERTURB_",
    "MALLOC_TOP_PAD_",
    "MALLOC_TRACE",
    "MALLOC_TRIM_THRESHOLD_",
    "NIS_PATH",
    "NLSPATH",
    "RESOLV_HOST_CONF",
    "RES_OPTIONS",
    "TMPDIR",
    "TZDIR",
};

std::string_view NameOf(std::string_view entry) { return entry.substr(0, entry.find('=')); }

// Whether the entry's variable is one a child never gets from this process.
bool Dropped(std::string_view entry) {
  std::string_view name = NameOf(entry);
  // bash defines a function from every BASH_FUNC_<name>%% it finds, which
  // can stand in for the very commands the collectors run. LC_ALL is
  // replaced below; LANGUAGE would translate messages whatever LC_ALL says;
  // PATH is rebuilt.
  if (name.starts_with("BASH_FUNC_")) return true;
  for (std::string_view shell : kShellVariables) {
    if (name == shell) return true;
  }
  for (std::string_view library : kLibraryVariables) {
    if (name == library) return true;
  }
  return name == "LC_ALL" || name == "LANGUAGE" || name == "PATH";
}

}  // namespace

std::string ChildSearchPath(const char* path) {
  std::string kept;
  std::string_view rest = path == nullptr ? std::string_view() : std::string_view(path);
  while (!rest.empty()) {
    const size_t colon = rest.find(':');
    const std::string_view dir = rest.substr(0, colon);
    rest = colon == std::string_view::npos ? std::string_view() : rest.substr(colon + 1);
    // An empty or relative entry is looked up from the working directory,
    // which belongs to whoever started the agent, not to the host.
    if (!dir.starts_with('/')) continue;
    if (!kept.empty()) kept += ':';
    kept += dir;
  }
  return kept.empty() ? std::string(kDefaultSearchPath) : kept;
}

ChildEnvironment::ChildEnvironment(const char* const* env) {
  const char* path = nullptr;
  if (env != nullptr) {
    for (const char* const* entry = env; *entry != nullptr; ++entry) {
      std::string_view view(*entry);
      // The first PATH is the one a shell or getenv would take.
      if (path == nullptr && view.starts_with("PATH=")) path = *entry + 5;
      if (!Dropped(view)) entries_.emplace_back(*entry);
    }
  }
  searchPath_ = ChildSearchPath(path);
  entries_.emplace_back("PATH=" + searchPath_);
  entries_.emplace_back(kLocale);
  pointers_.reserve(entries_.size() + 1);
  for (std::string& entry : entries_) pointers_.push_back(entry.data());
  pointers_.push_back(nullptr);
}

std::shared_ptr<const ChildEnvironment> ProcessChildEnvironment() {
  static const std::shared_ptr<const ChildEnvironment> built =
      std::make_shared<const ChildEnvironment>(environ);
  return built;
}

}  // namespace common::env
