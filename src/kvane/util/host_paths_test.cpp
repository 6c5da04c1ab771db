#include "kvane/util/host_paths.h"

#include <gtest/gtest.h>

#include <map>
#include <string>

namespace kvane::util {
namespace {

TEST(HostPathsTest, VariablesAreReadAndEmptyCountsAsUnset) {
  const std::map<std::string, std::string> env = {
      {"HOST_VAR", "/h/var"}, {"HOST_RUN", ""}, {"HOST_ETC", "/h/etc"}, {"HOST_PROC", "/h/proc"}};
  HostPaths paths = HostPathsFrom([&](const char* name) -> const char* {
    auto it = env.find(name);
    return it == env.end() ? nullptr : it->second.c_str();
  });
  EXPECT_EQ(paths.Var, "/h/var");
  EXPECT_EQ(paths.Run, "");
  EXPECT_EQ(paths.Etc, "/h/etc");
  EXPECT_EQ(paths.Proc, "/h/proc");
}

TEST(HostPathsTest, EveryHostFileFollowsItsVariable) {
  struct Case {
    const char* name;
    HostPaths paths;
    const char* utmp;
    const char* logind;
    const char* group;
    const char* stat;
  };
  const Case cases[] = {
      {"host", {}, "/var/run/utmp", "/run/systemd/sessions", "/etc/group", "/proc/stat"},
      {"HOST_VAR alone: run directory under it",
       {.Var = "/h/var"},
       "/h/var/run/utmp",
       "/h/var/run/systemd/sessions",
       "/etc/group",
       "/proc/stat"},
      {"HOST_RUN before HOST_VAR",
       {.Var = "/h/var", .Run = "/h/run"},
       "/h/run/utmp",
       "/h/run/systemd/sessions",
       "/etc/group",
       "/proc/stat"},
      {"HOST_ETC and HOST_PROC touch only their own files",
       {.Etc = "/h/etc", .Proc = "/h/proc"},
       "/var/run/utmp",
       "/run/systemd/sessions",
       "/h/etc/group",
       "/h/proc/stat"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(UtmpPath(c.paths), c.utmp);
    EXPECT_EQ(LogindSessionsDir(c.paths), c.logind);
    EXPECT_EQ(GroupFilePath(c.paths), c.group);
    EXPECT_EQ(KernelStatPath(c.paths), c.stat);
  }
}

}  // namespace
}  // namespace kvane::util
