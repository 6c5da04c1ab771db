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

constexpr const char* kDefaultPath =
    "PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin";

TEST(ChildEnvironmentTest, DropsStartupCodeAndTranslationKeepsTheRest) {
  struct Case {
    const char* name;
    std::vector<const char*> in;
    std::vector<std::string> want;
  };
  const Case cases[] = {
      {"empty", {}, {kDefaultPath, "LC_ALL=C.UTF-8"}},
      {"order kept",
       {"HOME=/root", "PATH=/x/bin:/usr/bin", "HOST_VAR=/fixture", "TZ=UTC"},
       {"HOME=/root", "HOST_VAR=/fixture", "TZ=UTC", "PATH=/x/bin:/usr/bin", "LC_ALL=C.UTF-8"}},
      {"startup files",
       {"BASH_ENV=/tmp/rc", "A=1", "ENV=/tmp/shrc", "BASH_ENV="},
       {"A=1", kDefaultPath, "LC_ALL=C.UTF-8"}},
      {"exported functions",
       {"BASH_FUNC_who%%=() {  echo fake\n}", "BASH_FUNC_last()=() { :; }", "B=2"},
       {"B=2", kDefaultPath, "LC_ALL=C.UTF-8"}},
      // Each of these makes bash run or trace code, or read the command line
      // another way, before or while it runs the -c line.
      {"shell start-up and tracing",
       {"SHELLOPTS=xtrace",
        "BASHOPTS=extglob",
        "PS4=$(touch /tmp/x)",
        "PS0=a",
        "PS1=b",
        "PS2=c",
        "PS3=d",
        "PROMPT_COMMAND=id",
        "BASH_XTRACEFD=1",
        "GLOBIGNORE=*",
        "CDPATH=/tmp",
        "IFS=/",
        "POSIXLY_CORRECT=1",
        "BASH_COMPAT=31",
        "EXECIGNORE=*",
        "FIGNORE=x",
        "TIMEFORMAT=%R",
        "BASH_LOADABLES_PATH=/tmp",
        "BASH_ARGV0=x",
        "INPUTRC=/tmp/i",
        "TMOUT=1",
        "GLOBSORT=name",
        "C=3"},
       {"C=3", kDefaultPath, "LC_ALL=C.UTF-8"}},
      {"locale",
       {"LANG=de_DE.UTF-8", "LC_ALL=de_DE.UTF-8", "LANGUAGE=de:fr", "LC_TIME=de_DE.UTF-8"},
       {"LANG=de_DE.UTF-8", "LC_TIME=de_DE.UTF-8", kDefaultPath, "LC_ALL=C.UTF-8"}},
      // Only the name decides, and only the whole name (or the function prefix).
      {"look-alikes kept",
       {"ENVIRONMENT=prod", "MY_ENV=1", "BASH_ENVX=1", "BASH_FUNCTIONS=3", "X=BASH_ENV=/tmp/rc",
        "LC_ALLX=1", "LANGUAGES=en", "PS44=1", "MYPATH=.", "LD_LIBRARY_PATHS=/opt/lib",
        "MY_TMPDIR=/x", "MALLOC_CHECK=3", "X=LD_PRELOAD=/x.so"},
       {"ENVIRONMENT=prod", "MY_ENV=1", "BASH_ENVX=1", "BASH_FUNCTIONS=3", "X=BASH_ENV=/tmp/rc",
        "LC_ALLX=1", "LANGUAGES=en", "PS44=1", "MYPATH=.", "LD_LIBRARY_PATHS=/opt/lib",
        "MY_TMPDIR=/x", "MALLOC_CHECK=3", "X=LD_PRELOAD=/x.so", kDefaultPath, "LC_ALL=C.UTF-8"}},
      {"entry without a value", {"BASH_ENV", "KEEP"}, {"KEEP", kDefaultPath, "LC_ALL=C.UTF-8"}},
      {"first PATH wins, once", {"PATH=/a", "PATH=/b"}, {"PATH=/a", "LC_ALL=C.UTF-8"}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Built(c.in), c.want) << c.name;
  }
}

// What the C library refuses for privileged programs, family by family. Each
// row is dropped whole, whatever the value (empty too), and the entries
// around it pass in their order.
TEST(ChildEnvironmentTest, DropsWhatTheCLibraryRefusesForPrivilegedPrograms) {
  struct Family {
    const char* name;
    std::vector<const char*> variables;
  };
  const Family families[] = {
      {"dynamic loader",
       {"LD_LIBRARY_PATH=lib::/opt/lib", "LD_LIBRARY_PATH=", "LD_PRELOAD=/tmp/x.so",
        "LD_AUDIT=/tmp/a.so", "LD_ORIGIN_PATH=/tmp", "LD_DEBUG=all", "LD_DEBUG_OUTPUT=/tmp/d",
        "LD_PROFILE=libc.so.6", "LD_SHOW_AUXV=1", "LD_DYNAMIC_WEAK=1", "LD_HWCAP_MASK=0",
        "LD_USE_LOAD_BIAS=1", "LD_BIND_NOW=1", "LD_BIND_NOT=1", "LD_VERBOSE=1", "LD_WARN=1"}},
      {"character sets and messages",
       {"GCONV_PATH=/tmp/gconv", "LOCPATH=/tmp/locales", "NLSPATH=/tmp/%N", "GETCONF_DIR=/tmp"}},
      {"allocator and tunables",
       {"GLIBC_TUNABLES=glibc.malloc.check=3", "MALLOC_CHECK_=3", "MALLOC_TRACE=/tmp/t",
        "MALLOC_PERTURB_=165", "MALLOC_TOP_PAD_=1", "MALLOC_TRIM_THRESHOLD_=1",
        "MALLOC_MMAP_THRESHOLD_=1", "MALLOC_MMAP_MAX_=0", "MALLOC_ARENA_MAX=1",
        "MALLOC_ARENA_TEST=1"}},
      {"resolver",
       {"HOSTALIASES=/tmp/h", "LOCALDOMAIN=evil.example", "RES_OPTIONS=ndots:15",
        "RESOLV_HOST_CONF=/tmp/r", "NIS_PATH=/tmp"}},
      {"files made and read", {"TMPDIR=/tmp/t", "TZDIR=/tmp/zones"}},
  };
  for (const Family& family : families) {
    std::vector<const char*> in = {"A=1"};
    in.insert(in.end(), family.variables.begin(), family.variables.end());
    in.push_back("TZ=Europe/Berlin");
    EXPECT_EQ(Built(in),
              (std::vector<std::string>{"A=1", "TZ=Europe/Berlin", kDefaultPath, "LC_ALL=C.UTF-8"}))
        << family.name;
  }
}

// An empty entry, ".", or any relative one names the working directory: a
// ./bash there would run instead of the host's.
TEST(ChildEnvironmentTest, SearchPathNeverNamesTheWorkingDirectory) {
  struct Case {
    const char* in;  // nullptr: PATH unset
    std::string want;
  };
  const std::string def = "/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin";
  const Case cases[] = {
      {nullptr, def},
      {"", def},
      {":", def},
      {".", def},
      {"bin:./x", def},
      {"/usr/bin", "/usr/bin"},
      {"/opt/bin::/usr/bin", "/opt/bin:/usr/bin"},
      {":/usr/bin", "/usr/bin"},
      {"/usr/bin:", "/usr/bin"},
      {"/usr/bin:.:bin:/bin", "/usr/bin:/bin"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ChildSearchPath(c.in), c.want) << (c.in ? c.in : "(unset)");
  }
  std::vector<const char*> env = {"PATH=", nullptr};
  ChildEnvironment child(env.data());
  EXPECT_EQ(child.SearchPath(), def);
}

TEST(ChildEnvironmentTest, ProcessEnvironmentIsBuiltOnce) {
  auto first = ProcessChildEnvironment();
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(first, ProcessChildEnvironment());
  EXPECT_EQ(first->Entries().back(), "LC_ALL=C.UTF-8");
}

}  // namespace
}  // namespace common::env
