#include "kvane/users/sessions.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <utmp.h>

#include <filesystem>

#include "kvane/users/test_records.h"
#include "kvane/util/testing.h"

namespace kvane::users {
namespace {

using kvane::util::HostPaths;
using kvane::util::testing::CapturedLog;
using testing::Record;
using testing::ScratchDir;

std::string LogindRecord(const char* user, const char* tty, const char* realtime) {
  return std::string("USER=") + user + "\nTTY=" + tty + "\nCLASS=user\nREALTIME=" + realtime + "\n";
}

TEST(ReadSessionsTest, UtmpFirstThenLogindThenTheUtmpError) {
  ScratchDir dir;
  const std::string& d = dir.path();
  const std::string utmp = Record(BOOT_TIME, "reboot", "~", "", 1) +
                           Record(USER_PROCESS, "alice", "pts/0", "10.0.0.1", 2, 77);
  const std::string logind = LogindRecord("bob", "pts/5", "3000000");
  const std::vector<Session> fromUtmp = {{"alice", "pts/0", "10.0.0.1", 2, 77}};
  const std::vector<Session> fromLogind = {{"bob", "pts/5", "", 3, 0}};

  dir.Write("var-both/run/utmp", utmp);
  dir.Write("var-both/run/systemd/sessions/1", logind);
  dir.Write("var-logind/run/systemd/sessions/1", logind);
  std::filesystem::create_directories(d + "/var-empty-logind/run/systemd/sessions");
  std::filesystem::create_directories(d + "/var-none/run");
  dir.Write("host-run/utmp", utmp);
  dir.Write("host-run-logind/systemd/sessions/1", logind);
  std::filesystem::create_directories(d + "/var-fifo/run");
  ASSERT_EQ(::mkfifo((d + "/var-fifo/run/utmp").c_str(), 0600), 0);
  dir.Write("var-fifo/run/systemd/sessions/1", logind);

  struct Case {
    const char* name;
    HostPaths paths;
    std::vector<Session> want;
    std::string wantErr;
  };
  const Case cases[] = {
      {"UtmpWins", {.Var = d + "/var-both"}, fromUtmp, ""},
      {"LogindWhenNoUtmp", {.Var = d + "/var-logind"}, fromLogind, ""},
      {"LogindWithNobody", {.Var = d + "/var-empty-logind"}, {}, ""},
      {"NeitherGivesTheUtmpOpenError",
       {.Var = d + "/var-none"},
       {},
       "open " + d + "/var-none/run/utmp: No such file or directory"},
      {"HostRunBeforeHostVar", {.Var = d + "/var-logind", .Run = d + "/host-run"}, fromUtmp, ""},
      {"HostRunLogind", {.Var = d + "/var-both", .Run = d + "/host-run-logind"}, fromLogind, ""},
      // Only a missing utmp file hands over to logind.
      {"UnusableUtmpIsNoFallback",
       {.Var = d + "/var-fifo"},
       {},
       "read " + d + "/var-fifo/run/utmp: not a regular file"},
  };
  for (const Case& c : cases) {
    CapturedLog log;
    auto [sessions, err] = ReadSessions(SessionSource{c.paths, false}, log.get());
    EXPECT_EQ(sessions, c.want) << c.name;
    EXPECT_EQ(common::exception::MessageOf(err), c.wantErr.empty() ? "<nil>" : c.wantErr) << c.name;
    EXPECT_EQ(log.text(), "") << c.name;
  }
}

TEST(ReadSessionsTest, AbsoluteRunLinkUnderHostVarNamesHostRun) {
  ScratchDir dir;
  const std::string& d = dir.path();
  // The host's /var as a container sees it: run -> /run, which here is the
  // container's own /run, not the host's.
  std::filesystem::create_directories(d + "/host-var");
  ASSERT_EQ(::symlink("/run", (d + "/host-var/run").c_str()), 0);
  dir.Write("host-run/utmp", Record(USER_PROCESS, "alice", "pts/0", "", 2, 77));
  std::filesystem::create_directories(d + "/rel-var");
  ASSERT_EQ(::symlink("../host-run", (d + "/rel-var/run").c_str()), 0);
  std::filesystem::create_directories(d + "/plain-var/run");

  const HostPaths linked{.Var = d + "/host-var"};
  Error err = RunLinkOutsideHostVar(linked);
  ASSERT_NE(err, nullptr);
  EXPECT_EQ(err->Message(), d +
                                "/host-var/run is a link to /run, which leads outside the host's "
                                "/var mounted at HOST_VAR=" +
                                d +
                                "/host-var and would show this container's sessions; set "
                                "HOST_RUN to where the host's /run is mounted");
  CapturedLog log;
  auto [none, readErr] = ReadSessions(SessionSource{linked, false}, log.get());
  EXPECT_TRUE(none.empty());
  EXPECT_EQ(common::exception::MessageOf(readErr), err->Message());

  struct Case {
    const char* name;
    HostPaths paths;
  };
  const Case fine[] = {
      {"HostRunSet", {.Var = d + "/host-var", .Run = d + "/host-run"}},
      {"RelativeLinkStaysInTheTree", {.Var = d + "/rel-var"}},
      {"RunIsADirectory", {.Var = d + "/plain-var"}},
      {"NoHostVar", {}},
      // HOST_VAR naming this process's own /var: its links mean what they say.
      {"OwnVar", {.Var = "/var"}},
  };
  for (const Case& c : fine) EXPECT_EQ(RunLinkOutsideHostVar(c.paths), nullptr) << c.name;

  auto [sessions, okErr] = ReadSessions(
      SessionSource{{.Var = d + "/host-var", .Run = d + "/host-run"}, false}, log.get());
  EXPECT_EQ(okErr, nullptr);
  EXPECT_EQ(sessions, (std::vector<Session>{{"alice", "pts/0", "", 2, 77}}));
  auto [relative, relErr] = ReadSessions(SessionSource{{.Var = d + "/rel-var"}, false}, log.get());
  EXPECT_EQ(relErr, nullptr);
  EXPECT_EQ(relative, sessions);
}

// The pid of a process that has ended and been reaped.
pid_t ReapedPid() {
  pid_t pid = ::fork();
  if (pid == 0) ::_exit(0);
  int status = 0;
  ::waitpid(pid, &status, 0);
  return pid;
}

TEST(StaleSessionsTest, ProcessGone) {
  const pid_t self = ::getpid();
  const pid_t reaped = ReapedPid();
  ScratchDir proc;
  std::filesystem::create_directories(proc.path() + "/" + std::to_string(reaped));
  struct Case {
    const char* name;
    int32_t pid;
    HostPaths paths;
    bool gone;
  };
  const Case cases[] = {
      {"OwnProcess", self, {}, false},
      {"Reaped", reaped, {}, true},
      {"InitIsAlive", 1, {}, false},
      {"NoPid", 0, {}, false},
      {"NegativePid", -1, {}, false},
      // Under HOST_PROC only the host's process directory counts.
      {"HostProcHasIt", reaped, {.Proc = proc.path()}, false},
      {"HostProcLacksIt", self, {.Proc = proc.path()}, true},
      {"HostProcNoPid", 0, {.Proc = proc.path()}, false},
  };
  for (const Case& c : cases) EXPECT_EQ(ProcessGone(c.pid, c.paths), c.gone) << c.name;
}

TEST(StaleSessionsTest, SkippedOnlyWhenAsked) {
  ScratchDir dir;
  const int32_t self = ::getpid();
  const int32_t reaped = ReapedPid();
  dir.Write("run/utmp", Record(USER_PROCESS, "live", "pts/0", "", 1, self) +
                            Record(USER_PROCESS, "stale", "pts/1", "", 2, reaped) +
                            Record(USER_PROCESS, "nopid", "pts/2", "", 3, 0));
  const Session live{"live", "pts/0", "", 1, self};
  const Session stale{"stale", "pts/1", "", 2, reaped};
  const Session nopid{"nopid", "pts/2", "", 3, 0};
  CapturedLog log;
  auto [all, err] = ReadSessions(SessionSource{{.Var = dir.path()}, false}, log.get());
  EXPECT_EQ(err, nullptr);
  EXPECT_EQ(all, (std::vector<Session>{live, stale, nopid}));
  auto [kept, keptErr] = ReadSessions(SessionSource{{.Var = dir.path()}, true}, log.get());
  EXPECT_EQ(keptErr, nullptr);
  EXPECT_EQ(kept, (std::vector<Session>{live, nopid}));
}

}  // namespace
}  // namespace kvane::users
