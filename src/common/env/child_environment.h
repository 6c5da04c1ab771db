#pragma once

#include <memory>
#include <string>
#include <vector>

namespace common::env {

// The environment every child command starts with: the given environment
// without what would make bash run code chosen by whoever set it before the
// command line itself (BASH_ENV, ENV and exported functions, the variables
// named BASH_FUNC_*), and with untranslated messages and ISO dates from the
// C library: LC_ALL=C.UTF-8 and no LANGUAGE (a C library without C.UTF-8
// falls back to C). Every other entry, PATH among them, passes unchanged and
// in its order.
class ChildEnvironment {
 public:
  // env is a null-terminated vector of "NAME=value" entries, like environ.
  explicit ChildEnvironment(const char* const* env);
  ChildEnvironment(const ChildEnvironment&) = delete;
  ChildEnvironment& operator=(const ChildEnvironment&) = delete;

  // The null-terminated vector for exec; valid while this object lives.
  char* const* Envp() const { return pointers_.data(); }
  const std::vector<std::string>& Entries() const { return entries_; }

 private:
  std::vector<std::string> entries_;
  std::vector<char*> pointers_;
};

// The children's environment of this process, taken from its own environment
// at the first call and kept for the rest of the run: the agent's environment
// does not change while a request runs, so no command pays for building it.
std::shared_ptr<const ChildEnvironment> ProcessChildEnvironment();

}  // namespace common::env
