#include "common/env/child_environment.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace common::env {
namespace {

std::vector<std::string> Built(const std::vector<const char*>& entries) {
  std::vector<const char*> env = entries;
  env.push_back(nullptr);
  ChildEnvironment child(env.data());
  std::vector<std::string> out;
  for (char* const* p = child.Envp(); *p != nullptr; ++p) out.emplace_back(*p);
  EXPECT_EQ(out, child.Entries());
  return out;
}

TEST(ChildEnvironmentTest, DropsStartupCodeAndTranslationKeepsTheRest) {
  struct Case {
    const char* name;
    std::vector<const char*> in;
    std::vector<std::string> want;
  };
  const Case cases[] = {
      {"empty", {}, {"LC_ALL=C.UTF-8"}},
      {"order kept",
       {"PATH=/x/bin:/usr/bin", "HOME=/root", "HOST_VAR=/fixture", "TZ=UTC"},
       {"PATH=/x/bin:/usr/bin", "HOME=/root", "HOST_VAR=/fixture", "TZ=UTC", "LC_ALL=C.UTF-8"}},
      {"startup files",
       {"BASH_ENV=/tmp/rc", "A=1", "ENV=/tmp/shrc", "BASH_ENV="},
       {"A=1", "LC_ALL=C.UTF-8"}},
      {"exported functions",
       {"BASH_FUNC_who%%=() {  echo fake\n}", "BASH_FUNC_last()=() { :; }", "B=2"},
       {"B=2", "LC_ALL=C.UTF-8"}},
      {"locale",
       {"LANG=de_DE.UTF-8", "LC_ALL=de_DE.UTF-8", "LANGUAGE=de:fr", "LC_TIME=de_DE.UTF-8"},
       {"LANG=de_DE.UTF-8", "LC_TIME=de_DE.UTF-8", "LC_ALL=C.UTF-8"}},
      // Only the name decides, and only the whole name (or the function prefix).
      {"look-alikes kept",
       {"ENVIRONMENT=prod", "MY_ENV=1", "BASH_ENVX=1", "BASH_FUNCTIONS=3", "X=BASH_ENV=/tmp/rc",
        "LC_ALLX=1", "LANGUAGES=en"},
       {"ENVIRONMENT=prod", "MY_ENV=1", "BASH_ENVX=1", "BASH_FUNCTIONS=3", "X=BASH_ENV=/tmp/rc",
        "LC_ALLX=1", "LANGUAGES=en", "LC_ALL=C.UTF-8"}},
      {"entry without a value", {"BASH_ENV", "KEEP"}, {"KEEP", "LC_ALL=C.UTF-8"}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Built(c.in), c.want) << c.name;
  }
}

TEST(ChildEnvironmentTest, ProcessEnvironmentIsBuiltOnce) {
  auto first = ProcessChildEnvironment();
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(first, ProcessChildEnvironment());
  EXPECT_EQ(first->Entries().back(), "LC_ALL=C.UTF-8");
}

}  // namespace
}  // namespace common::env
