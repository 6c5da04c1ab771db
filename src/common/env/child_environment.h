#pragma once

#include <memory>
#include <string>
#include <vector>

namespace common::env {

// Where children are looked for when the agent gives no usable PATH.
inline constexpr const char* kDefaultSearchPath =
    "/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin";

// The children's PATH made from the agent's: its absolute entries in their
// order; empty and relative entries (which mean the working directory) are
// left out, and when none is left (PATH unset or empty) kDefaultSearchPath.
std::string ChildSearchPath(const char* path);

// The environment every child command starts with: the given environment
// without what would make bash run or trace code chosen by whoever set it,
// or read the command line differently (BASH_ENV, ENV, SHELLOPTS, BASHOPTS,
// PS4, PROMPT_COMMAND, BASH_XTRACEFD, exported functions BASH_FUNC_*, IFS,
// GLOBIGNORE, CDPATH and the like), without every variable the C library
// itself refuses for privileged programs (LD_LIBRARY_PATH, LD_PRELOAD,
// LD_AUDIT, GCONV_PATH, LOCPATH, NLSPATH, MALLOC_*, GLIBC_TUNABLES, TMPDIR,
// TZDIR and the like), with PATH from ChildSearchPath, and with untranslated messages and ISO dates
// from the C library: LC_ALL=C.UTF-8 and no LANGUAGE (a C library without
// C.UTF-8 falls back to C). Every other entry (HOME, TZ, LANG, LC_*...)
// passes unchanged and in its order; PATH and LC_ALL come last.
class ChildEnvironment {
 public:
  // env is a null-terminated vector of "NAME=value" entries, like environ.
  explicit ChildEnvironment(const char* const* env);
  ChildEnvironment(const ChildEnvironment&) = delete;
  ChildEnvironment& operator=(const ChildEnvironment&) = delete;

  // The null-terminated vector for exec; valid while this object lives.
  char* const* Envp() const { return pointers_.data(); }
  const std::vector<std::string>& Entries() const { return entries_; }
  // The value of PATH in Envp(): where a program named without a slash is
  // looked for.
  const char* SearchPath() const { return searchPath_.c_str(); }

 private:
  std::string searchPath_;
  std::vector<std::string> entries_;
  std::vector<char*> pointers_;
};

// The children's environment of this process, taken from its own environment
// at the first call and kept for the rest of the run: the agent's environment
// does not change while a request runs, so no command pays for building it.
std::shared_ptr<const ChildEnvironment> ProcessChildEnvironment();

}  // namespace common::env
