#include "common/env/child_environment.h"

#include <string_view>

extern char** environ;

namespace common::env {
namespace {

constexpr std::string_view kLocale = "LC_ALL=C.UTF-8";

std::string_view NameOf(std::string_view entry) { return entry.substr(0, entry.find('=')); }

// Whether the entry's variable is one a child never gets from this process.
bool Dropped(std::string_view entry) {
  std::string_view name = NameOf(entry);
  // bash reads BASH_ENV before a -c command line, sh reads ENV, and bash
  // defines a function from every BASH_FUNC_<name>%% it finds, which can
  // stand in for the very commands the collectors run. LC_ALL is replaced
  // below; LANGUAGE would translate messages whatever LC_ALL says.
  return name == "BASH_ENV" || name == "ENV" || name.starts_with("BASH_FUNC_") ||
         name == "LC_ALL" || name == "LANGUAGE";
}

}  // namespace

ChildEnvironment::ChildEnvironment(const char* const* env) {
  if (env != nullptr) {
    for (const char* const* entry = env; *entry != nullptr; ++entry) {
      if (!Dropped(*entry)) entries_.emplace_back(*entry);
    }
  }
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
