#include "kvane/users/session_terminal.h"

#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include "kvane/users/test_records.h"

namespace kvane::users {
namespace {

using testing::FakeProc;
using testing::ScratchDir;

constexpr uint32_t kPts0 = 136 << 8;

// The look-up of one session with a budget of its own.
std::string Terminal(const std::string& procDir, const std::string& sessionId, int32_t leader) {
  TerminalBudget budget;
  return SessionTerminal(procDir, sessionId, leader, budget);
}

TEST(ParseStatTerminalTest, Table) {
  struct Case {
    const char* name;
    std::string stat;
    std::optional<uint32_t> want;
  };
  const Case cases[] = {
      {"Shell", "1500 (bash) S 1402 1500 1500 34816 1510 4194560 1088 0 0 0\n", 34816},
      {"NoTerminal", "901 (sshd-session) S 1 901 901 0 -1 4194560 300 0 0 0\n", 0},
      {"BlanksAndParensInCommand", "77 (a) b (c) S 1 77 77 34817 77 0\n", 34817},
      {"LargeMinor", "5 (x) S 1 5 5 1048832 5 0\n", 1048832},
      {"NoCloseParen", "5 (x S 1 5 5 34816", std::nullopt},
      {"TooFewFields", "5 (x) S 1 5", std::nullopt},
      {"NotANumber", "5 (x) S 1 5 5 abc 5", std::nullopt},
      {"Negative", "5 (x) S 1 5 5 -1 5", std::nullopt},
      {"Empty", "", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(ParseStatTerminal(c.stat), c.want) << c.name;
}

TEST(TerminalLineTest, Table) {
  struct Case {
    uint32_t device;
    const char* want;
  };
  const Case cases[] = {
      {0, ""},
      {kPts0, "pts/0"},
      {kPts0 + 3, "pts/3"},
      {(136 << 8) | 255, "pts/255"},
      // Minors past 255 go into bits 20 and up.
      {(136 << 8) | (1 << 20), "pts/256"},
      {137 << 8 | 2, "pts/258"},
      {(4 << 8) | 1, "tty1"},
      {(4 << 8) | 63, "tty63"},
      {(4 << 8) | 64, "ttyS0"},
      {(4 << 8) | 65, "ttyS1"},
      {(4 << 8) | 0, ""},     // tty0, the current console, is no line of its own
      {(5 << 8) | 1, ""},     // /dev/console
      {(204 << 8) | 64, ""},  // a device logind would have named itself
  };
  for (const Case& c : cases) EXPECT_EQ(TerminalLine(c.device), c.want) << c.device;
}

TEST(InSessionScopeTest, Table) {
  struct Case {
    const char* name;
    const char* cgroup;
    const char* id;
    bool want;
  };
  const Case cases[] = {
      {"Unified", "0::/user.slice/user-1000.slice/session-4.scope\n", "4", true},
      {"OtherSession", "0::/user.slice/user-1000.slice/session-14.scope\n", "4", false},
      {"LongerIdIsAnother", "0::/user.slice/user-1000.slice/session-4.scope\n", "14", false},
      {"SubGroup", "0::/user.slice/user-0.slice/session-c1.scope/payload\n", "c1", true},
      {"ScopeOfAnotherName", "0::/user.slice/user-0.slice/session-4.scopex\n", "4", false},
      {"Hybrid",
       "12:memory:/user.slice\n1:name=systemd:/user.slice/user-0.slice/session-2.scope\n0::/\n",
       "2", true},
      {"SeenFromAnotherCgroupNamespace", "0::/../../user.slice/user-1000.slice/session-4.scope\n",
       "4", true},
      {"Service", "0::/system.slice/ssh.service\n", "4", false},
      {"NoPathField", "session-4.scope\n", "4", false},
      {"EmptyId", "0::/user.slice/session-.scope\n", "", false},
      {"Empty", "", "4", false},
  };
  for (const Case& c : cases) EXPECT_EQ(InSessionScope(c.cgroup, c.id), c.want) << c.name;
}

TEST(ParseChildrenTest, Table) {
  struct Case {
    const char* text;
    std::vector<int32_t> want;
  };
  const Case cases[] = {
      {"", {}},          {"1402 ", {1402}},   {"1402 1403 1500\n", {1402, 1403, 1500}},
      {"12 x 13", {12}}, {"12 13x 14", {12}}, {"0 5", {}},
      {"-3", {}},
  };
  for (const Case& c : cases) EXPECT_EQ(ParseChildren(c.text), c.want) << c.text;
}

constexpr const char* kScope4 = "/user.slice/user-1000.slice/session-4.scope";

TEST(SessionTerminalTest, SshLoginFindsTheShellsTerminal) {
  FakeProc proc;
  // sshd's monitor, its unprivileged child, the login shell on pts/0.
  proc.Add(901, "sshd-session", 0, kScope4, {905});
  proc.Add(905, "sshd-session", 0, kScope4, {906});
  proc.Add(906, "bash", kPts0, kScope4);
  EXPECT_EQ(Terminal(proc.path(), "4", 901), "pts/0");
  // The record of another session, or a leader from another PID namespace
  // or since reused, is not this session's: no terminal.
  EXPECT_EQ(Terminal(proc.path(), "5", 901), "");
  // A leader that is gone, or none recorded.
  EXPECT_EQ(Terminal(proc.path(), "4", 999), "");
  EXPECT_EQ(Terminal(proc.path(), "4", 0), "");
  EXPECT_EQ(Terminal(proc.path() + "/absent", "4", 901), "");
}

TEST(SessionTerminalTest, BreadthFirstAndBounded) {
  FakeProc proc;
  // A command run without a terminal (ssh host cmd) has none anywhere.
  proc.Add(10, "sshd-session", 0, kScope4, {11});
  proc.Add(11, "sshd-session", 0, kScope4, {12});
  proc.Add(12, "sleep", 0, kScope4);
  EXPECT_EQ(Terminal(proc.path(), "4", 10), "");

  // The shallower terminal wins over a deeper one found earlier in the list.
  proc.Add(20, "sshd-session", 0, kScope4, {21, 22});
  proc.Add(21, "sshd-session", 0, kScope4, {23});
  proc.Add(22, "bash", kPts0 + 7, kScope4);
  proc.Add(23, "bash", kPts0 + 2, kScope4);
  EXPECT_EQ(Terminal(proc.path(), "4", 20), "pts/7");

  // Nothing deeper than kMaxTerminalDepth below the leader is looked at.
  int32_t pid = 30;
  for (size_t depth = 0; depth <= kMaxTerminalDepth; ++depth, ++pid) {
    proc.Add(pid, "p", 0, kScope4, {pid + 1});
  }
  proc.Add(pid, "bash", kPts0 + 1, kScope4);
  EXPECT_EQ(Terminal(proc.path(), "4", 30), "");
  EXPECT_EQ(Terminal(proc.path(), "4", 31), "pts/1");

  // Nor more than kMaxTerminalProcesses processes in all.
  std::vector<int32_t> many;
  for (int32_t i = 0; i < static_cast<int32_t>(kMaxTerminalProcesses); ++i) {
    many.push_back(1000 + i);
    proc.Add(1000 + i, "worker", 0, kScope4);
  }
  proc.Add(900, "sshd-session", 0, kScope4, many);
  proc.Add(many.back(), "bash", kPts0 + 9, kScope4);
  EXPECT_EQ(Terminal(proc.path(), "4", 900), "");
  proc.Add(many[many.size() - 2], "bash", kPts0 + 8, kScope4);
  EXPECT_EQ(Terminal(proc.path(), "4", 900), "pts/8");
}

// Process files of the Debian 13 machine booted under qemu: root's login
// (its bash on ttyS0), and sshd's monitor, its unprivileged child and bob's
// shell two generations down.
TEST(SessionTerminalTest, ProcessesOfABootedDebian13) {
  const std::string proc = KELVANE_TEST_DATA "/booted/trixie/first-boot/proc";
  EXPECT_EQ(Terminal(proc, "1", 330), "ttyS0");
  EXPECT_EQ(Terminal(proc, "3", 441), "pts/0");
  EXPECT_EQ(Terminal(proc, "4", 439), "");
  // The leader of session 3 is no process of session 4.
  EXPECT_EQ(Terminal(proc, "4", 441), "");
}

TEST(SessionTerminalTest, UnreadableFilesEndNothingButTheirBranch) {
  FakeProc proc;
  proc.Add(40, "sshd-session", 0, kScope4, {41, 42});
  proc.Add(42, "bash", kPts0 + 4, kScope4);
  // 41 ended between the listing and the read.
  EXPECT_EQ(Terminal(proc.path(), "4", 40), "pts/4");
  // A stat file past the cap is not read.
  proc.Add(50, "sshd-session", 0, kScope4, {51});
  proc.Add(51, "bash", kPts0, kScope4);
  EXPECT_EQ(Terminal(proc.path(), "4", 50), "pts/0");
  std::ofstream(proc.path() + "/51/stat", std::ios::binary)
      << "51 (bash) S 1 51 51 34816 51 " << std::string(kMaxProcFileBytes, '0');
  EXPECT_EQ(Terminal(proc.path(), "4", 50), "");
}

// Many sessions, each with its shell three generations below the leader
// (8 files to find it): one budget for the run ends the look-up for every
// later session, whatever its own tree holds.
TEST(SessionTerminalTest, OneBudgetServesAllSessionsOfARun) {
  FakeProc proc;
  constexpr int kSessions = 6;
  for (int32_t i = 1; i <= kSessions; ++i) {
    const std::string scope = "/user.slice/user-1000.slice/session-" + std::to_string(i) + ".scope";
    const int32_t leader = 100 * i;
    proc.Add(leader, "sshd-session", 0, scope, {leader + 1});
    proc.Add(leader + 1, "sshd-session", 0, scope, {leader + 2});
    proc.Add(leader + 2, "sh", 0, scope, {leader + 3});
    proc.Add(leader + 3, "bash", kPts0 + static_cast<uint32_t>(i), scope);
  }
  struct Case {
    const char* name;
    size_t cap;
    std::vector<std::string> want;
    size_t read;
    std::string stopped;
  };
  const Case cases[] = {
      {"room for all", 1000, {"pts/1", "pts/2", "pts/3", "pts/4", "pts/5", "pts/6"}, 48, ""},
      {"spent within the third",
       20,
       {"pts/1", "pts/2", "", "", "", ""},
       20,
       "the cap of 20 process files in a run was reached"},
      {"spent exactly after the second",
       16,
       {"pts/1", "pts/2", "", "", "", ""},
       16,
       "the cap of 16 process files in a run was reached"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TerminalBudget budget(c.cap);
    std::vector<std::string> got;
    for (int32_t i = 1; i <= kSessions; ++i) {
      got.push_back(SessionTerminal(proc.path(), std::to_string(i), 100 * i, budget));
    }
    EXPECT_EQ(got, c.want);
    EXPECT_EQ(budget.FilesRead(), c.read);
    EXPECT_EQ(budget.Stopped(), c.stopped);
  }

  // Past the run's deadline nothing is read at all.
  kvane::util::HostReading late = kvane::util::ProcessHostReading();
  late.Bounds.Deadline = common::io::Clock::now();
  late.CutShort = nullptr;
  TerminalBudget budget(1000, late);
  EXPECT_EQ(SessionTerminal(proc.path(), "1", 100, budget), "");
  EXPECT_EQ(budget.FilesRead(), 0u);
  EXPECT_EQ(budget.Stopped(), "the run's deadline passed");
}

// The pseudo-terminal slaves span majors 136 to 143, 256 lines each in the
// old numbering: the last of them is still a pts line, the majors on either
// side are not.
TEST(TerminalLineTest, EveryPseudoTerminalMajor) {
  struct Case {
    uint32_t major;
    const char* want;
  };
  const Case cases[] = {
      {135, ""},         {136, "pts/1"},    {137, "pts/257"},  {138, "pts/513"},  {139, "pts/769"},
      {140, "pts/1025"}, {141, "pts/1281"}, {142, "pts/1537"}, {143, "pts/1793"}, {144, ""},
  };
  for (const Case& c : cases) EXPECT_EQ(TerminalLine(c.major << 8 | 1), c.want) << c.major;
}

}  // namespace
}  // namespace kvane::users
