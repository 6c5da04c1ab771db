#include "common/clar/service_init.h"

#include <gtest/gtest.h>

namespace common::clar {
namespace {

TEST(ServiceInitTest, PathRules) {
  const std::string cfg = "kelvane_agent_plugin_cfg.json", log = "kelvane_agent_plugin.log";
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::string want_cfg, want_log, want_exe;
  } cases[] = {
      {"no arguments", {"/opt/agent/plugin/run"}, cfg, log, "/opt/agent/plugin"},
      {"both paths",
       {"./run", "/etc/k/c.json", "/var/log/k.log"},
       "/etc/k/c.json",
       "/var/log/k.log",
       "."},
      {"empty first argument", {"run", "", "x.log"}, cfg, "x.log", "."},
      {"extra arguments ignored",
       {"/a//b/../run", "c.json", "l.log", "more"},
       "c.json",
       "l.log",
       "/a"},
      {"root directory", {"/run"}, cfg, log, "/"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto si = NewServiceInit();
    si->SetupOsArgs(cfg, log, c.args, 1, 2);
    EXPECT_EQ(si->GetConfigPath(), c.want_cfg);
    EXPECT_EQ(si->GetLogFilePath(), c.want_log);
    EXPECT_EQ(si->GetExecutablePath(), c.want_exe);
  }
}

TEST(ServiceInitTest, EmptyVectorKeepsExecutablePath) {
  auto si = NewServiceInit();
  si->SetupOsArgs("a", "b", {"/x/y/prog"}, 1, 2);
  si->SetupOsArgs("c", "d", {}, 1, 2);
  EXPECT_EQ(si->GetConfigPath(), "c");
  EXPECT_EQ(si->GetLogFilePath(), "d");
  EXPECT_EQ(si->GetExecutablePath(), "/x/y");
  si->SetupOsArgs("c", "d", {""}, 1, 2);
  EXPECT_EQ(si->GetExecutablePath(), "/x/y");
}

TEST(ServiceInitTest, OneRecordPerProcess) {
  ServiceInit* first = GetServiceInit();
  EXPECT_EQ(first, ServiceInitFactoryImpl().GetServiceInit());
  EXPECT_NE(first, NewServiceInit().get());
}

}  // namespace
}  // namespace common::clar
