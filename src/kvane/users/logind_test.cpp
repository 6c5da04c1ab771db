#include "kvane/users/logind.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <map>

#include "kvane/users/test_records.h"
#include "kvane/util/testing.h"

namespace kvane::users {
namespace {

using kvane::util::testing::CapturedLog;
using testing::ScratchDir;

// A record as logind writes it for an ssh login.
constexpr const char* kSshRecord =
    "# This is private data. Do not parse.\n"
    "UID=1000\n"
    "USER=alice\n"
    "ACTIVE=1\n"
    "IS_DISPLAY=0\n"
    "STATE=active\n"
    "REMOTE=1\n"
    "TYPE=tty\n"
    "ORIGINAL_TYPE=tty\n"
    "CLASS=user\n"
    "SCOPE=session-3.scope\n"
    "FIFO=/run/systemd/sessions/3.ref\n"
    "TTY=pts/0\n"
    "TTY_VALIDITY=from-pam\n"
    "REMOTE_HOST=10.0.0.1\n"
    "SERVICE=sshd\n"
    "POSITION=0\n"
    "LEADER=1234\n"
    "AUDIT=3\n"
    "REALTIME=1709629200123456\n"
    "MONOTONIC=81234567\n";

TEST(ParseLogindRecordTest, Table) {
  struct Case {
    const char* name;
    std::string text;
    LogindRecord want;
  };
  const Case cases[] = {
      {"SshLogin",
       kSshRecord,
       {"alice", "pts/0", "10.0.0.1", "user", "active", 1709629200123456u, 1234, "tty"}},
      {"Empty", "", {}},
      {"CommentsBlankAndGarbageLines",
       "; comment\n\n   \nnot a pair\n=\n=x\nUSER=bob\n\x01\xff\n#USER=eve\n",
       {.User = "bob"}},
      {"LaterLineWins",
       "USER=a\nUSER=b\nCLASS=greeter\nCLASS=user\n",
       {.User = "b", .Class = "user"}},
      {"TrimmedAroundKeyAndValue",
       "  USER = carol \t\r\nTTY=tty1\r\n",
       {.User = "carol", .Tty = "tty1"}},
      {"BackslashTakesNextCharacter",
       "REMOTE_HOST=a\\\\b\\=c\\\nUSER=d\\\"e\n",
       {.User = "d\"e", .RemoteHost = "a\\b=c"}},
      {"EscapedBlankEndsAValue", "USER= \\ x\\ \t \n", {.User = " x "}},
      {"ValueMayHoldEquals", "REMOTE_HOST=x=y\n", {.RemoteHost = "x=y"}},
      {"NoFinalNewline", "USER=dave", {.User = "dave"}},
      {"KeysAreCaseSensitive", "user=eve\nUser=eve\n", {}},
      {"RealtimeNotANumber", "REALTIME=12ab\n", {}},
      {"RealtimeNegative", "REALTIME=-5\n", {}},
      {"RealtimeTooLarge", "REALTIME=18446744073709551616\n", {}},
      {"RealtimeLargest", "REALTIME=18446744073709551615\n", {.Realtime = 18446744073709551615u}},
      {"LeaderInvalid", "LEADER=0\nLEADER=x\n", {}},
      {"LeaderNegative", "LEADER=-7\n", {}},
      {"LeaderTooLarge", "LEADER=4294967296\n", {}},
      {"LaterInvalidNumberClears", "REALTIME=5\nREALTIME=x\nLEADER=9\nLEADER=-1\n", {}},
  };
  for (const Case& c : cases) EXPECT_EQ(ParseLogindRecord(c.text), c.want) << c.name;
}

TEST(LogindSessionTest, OnlyLiveUserSessions) {
  LogindRecord base{"alice", "pts/0", "10.0.0.1", "user", "active", 1709629200999999u, 1234};
  auto with = [&](auto change) {
    LogindRecord r = base;
    change(r);
    return r;
  };
  struct Case {
    const char* name;
    LogindRecord record;
    std::optional<Session> want;
  };
  const Case cases[] = {
      {"User", base, Session{"alice", "pts/0", "10.0.0.1", 1709629200, 1234}},
      {"Online", with([](auto& r) { r.State = "online"; }),
       Session{"alice", "pts/0", "10.0.0.1", 1709629200, 1234}},
      {"NoState", with([](auto& r) { r.State = ""; }),
       Session{"alice", "pts/0", "10.0.0.1", 1709629200, 1234}},
      {"Closing", with([](auto& r) { r.State = "closing"; }), std::nullopt},
      {"Greeter", with([](auto& r) { r.Class = "greeter"; }), std::nullopt},
      {"LockScreen", with([](auto& r) { r.Class = "lock-screen"; }), std::nullopt},
      {"Background", with([](auto& r) { r.Class = "background"; }), std::nullopt},
      {"Manager", with([](auto& r) { r.Class = "manager"; }), std::nullopt},
      {"ManagerEarly", with([](auto& r) { r.Class = "manager-early"; }), std::nullopt},
      {"None", with([](auto& r) { r.Class = "none"; }), std::nullopt},
      // Every interactive login class is a login: root's and system users'
      // logins are "user-early".
      {"UserEarly", with([](auto& r) { r.Class = "user-early"; }),
       Session{"alice", "pts/0", "10.0.0.1", 1709629200, 1234}},
      {"UserIncomplete", with([](auto& r) { r.Class = "user-incomplete"; }),
       Session{"alice", "pts/0", "10.0.0.1", 1709629200, 1234}},
      {"UserLight", with([](auto& r) { r.Class = "user-light"; }),
       Session{"alice", "pts/0", "10.0.0.1", 1709629200, 1234}},
      {"UserEarlyLight", with([](auto& r) { r.Class = "user-early-light"; }),
       Session{"alice", "pts/0", "10.0.0.1", 1709629200, 1234}},
      {"UserEarlyClosing", with([](auto& r) {
         r.Class = "user-early";
         r.State = "closing";
       }),
       std::nullopt},
      {"ClassPrefixOnly", with([](auto& r) { r.Class = "user-"; }), std::nullopt},
      {"NoClass", with([](auto& r) { r.Class = ""; }), std::nullopt},
      {"ClassLetterCase", with([](auto& r) { r.Class = "User"; }), std::nullopt},
      {"NoUser", with([](auto& r) { r.User = ""; }), std::nullopt},
      {"NoRealtime", with([](auto& r) { r.Realtime.reset(); }),
       Session{"alice", "pts/0", "10.0.0.1", 0, 1234}},
      {"DevPrefixDropped", with([](auto& r) { r.Tty = "/dev/tty2"; }),
       Session{"alice", "tty2", "10.0.0.1", 1709629200, 1234}},
      {"NoTty", with([](auto& r) { r.Tty = ""; }),
       Session{"alice", "", "10.0.0.1", 1709629200, 1234}},
      {"LastWritableRealtime", with([](auto& r) { r.Realtime = 253402300799999999u; }),
       Session{"alice", "pts/0", "10.0.0.1", 253402300799, 1234}},
      // Past the year 9999 a logon time has no JSON form.
      {"RealtimePastYear9999", with([](auto& r) { r.Realtime = 253402300800000000u; }),
       Session{"alice", "pts/0", "10.0.0.1", 0, 1234}},
      {"LargestRealtime", with([](auto& r) { r.Realtime = 18446744073709551615u; }),
       Session{"alice", "pts/0", "10.0.0.1", 0, 1234}},
  };
  for (const Case& c : cases) EXPECT_EQ(LogindSession(c.record), c.want) << c.name;
}

TEST(LogindSessionTest, SessionIds) {
  for (const char* id : {"1", "3", "c1", "C12", "0123456789abcdefABCDEF"}) {
    EXPECT_TRUE(IsLogindSessionId(id)) << id;
  }
  const std::string notIds[] = {
      "", ".", "..", "3.ref", ".#3XYZ12", "a-b", "a b", "é", std::string(65, '1')};
  for (const std::string& id : notIds) EXPECT_FALSE(IsLogindSessionId(id)) << id;
  EXPECT_TRUE(IsLogindSessionId(std::string(64, '1')));
}

std::string UserRecord(const std::string& user, const std::string& tty, const char* realtime,
                       const char* cls = "user") {
  std::string text = "USER=" + user + "\nTTY=" + tty + "\nCLASS=" + cls + "\nSTATE=active\n";
  if (realtime) text += std::string("REALTIME=") + realtime + "\n";
  return text;
}

TEST(ReadLogindSessionsTest, OrdersByTimeThenIdAndSkipsWhatIsNoRecord) {
  ScratchDir dir;
  const std::string d = dir.path();
  dir.Write("10", UserRecord("bob", "pts/1", "2000000000"));   // 2000 s
  dir.Write("9", UserRecord("carol", "pts/2", "2000999999"));  // 2000 s, shorter id first
  dir.Write("c1", UserRecord("dave", "tty1", "2000500000"));   // 2000 s, id after "10"
  dir.Write("3", UserRecord("alice", "pts/0", "1000000000"));  // 1000 s
  dir.Write("4", UserRecord("erin", "pts/3", nullptr));        // no time: first
  dir.Write("5", UserRecord("gdm", "tty1", "1", "greeter"));
  dir.Write("6", "garbage\x01\x02 without any pairs");
  // logind's own companions of the records: a FIFO and a temporary file.
  ASSERT_EQ(::mkfifo((d + "/3.ref").c_str(), 0600), 0);
  dir.Write(".#3AbCdEf", UserRecord("mallory", "pts/9", "1"));
  // Unreadable records: logged and skipped.
  dir.Write("7", std::string(kMaxLogindRecordBytes + 1, '#'));
  ASSERT_EQ(::symlink("3", (d + "/8").c_str()), 0);
  ASSERT_EQ(::mkdir((d + "/11").c_str(), 0700), 0);
  ASSERT_EQ(::mkfifo((d + "/12").c_str(), 0600), 0);
  // A record at exactly the size limit is read.
  std::string padded = UserRecord("frank", "pts/4", "3000000000");
  padded.append(kMaxLogindRecordBytes - padded.size(), '\n');
  dir.Write("13", padded);

  CapturedLog log;
  auto [sessions, err] = ReadLogindSessions(d, "", log.get());
  ASSERT_EQ(err, nullptr);
  const std::vector<Session> want = {
      {"erin", "pts/3", "", 0, 0},     {"alice", "pts/0", "", 1000, 0},
      {"carol", "pts/2", "", 2000, 0}, {"bob", "pts/1", "", 2000, 0},
      {"dave", "tty1", "", 2000, 0},   {"frank", "pts/4", "", 3000, 0},
  };
  EXPECT_EQ(sessions, want);
  const std::string& text = log.text();
  for (const std::string& skipped :
       {"logind session record 7 skipped: read " + d + "/7: larger than 65536 bytes",
        "logind session record 8 skipped: open " + d + "/8: Too many levels of symbolic links",
        "logind session record 11 skipped: read " + d + "/11: not a regular file",
        "logind session record 12 skipped: read " + d + "/12: not a regular file"}) {
    EXPECT_NE(text.find("Unable to fetch Data " + skipped), std::string::npos) << skipped;
  }
  EXPECT_EQ(text.find("record 6"), std::string::npos) << text;
  EXPECT_EQ(text.find("3.ref"), std::string::npos) << text;
}

// Records in the form systemd 257 writes them (Debian 13), each beside its
// "<id>.ref" FIFO: root on the console, an ssh login (no TTY line), a cron
// job and the user's service manager.
TEST(ReadLogindSessionsTest, RecordsOfARecentLogind) {
  ScratchDir dir;
  const std::string d = dir.path();
  const std::string common = "ACTIVE=1\nIS_DISPLAY=0\nSTATE=active\nLEADER_FD_SAVED=1\n";
  dir.Write("1",
            "# This is private data. Do not parse.\nUID=0\nUSER=root\n" + common +
                "REMOTE=0\nTYPE=tty\nORIGINAL_TYPE=tty\nCLASS=user-early\nSCOPE=session-1.scope\n"
                "FIFO=/run/systemd/sessions/1.ref\nSEAT=seat0\nTTY=tty1\nTTY_VALIDITY=from-pam\n"
                "SERVICE=login\nVTNR=1\nLEADER=612\nAUDIT=1\nREALTIME=1753779600000000\n"
                "MONOTONIC=9000000\n");
  dir.Write("4", "# This is private data. Do not parse.\nUID=1000\nUSER=alice\n" + common +
                     "REMOTE=1\nTYPE=tty\nORIGINAL_TYPE=tty\nCLASS=user\nSCOPE=session-4.scope\n"
                     "FIFO=/run/systemd/sessions/4.ref\nREMOTE_HOST=10.0.0.7\nSERVICE=sshd\n"
                     "LEADER=901\nAUDIT=4\nREALTIME=1753783200000000\nMONOTONIC=3609000000\n");
  dir.Write("5", "UID=0\nUSER=root\n" + common +
                     "REMOTE=0\nTYPE=unspecified\nORIGINAL_TYPE=unspecified\nCLASS=background\n"
                     "SCOPE=session-5.scope\nFIFO=/run/systemd/sessions/5.ref\nSERVICE=cron\n"
                     "LEADER=950\nAUDIT=5\nREALTIME=1753783260000000\nMONOTONIC=3669000000\n");
  dir.Write("2",
            "UID=1000\nUSER=alice\n" + common +
                "REMOTE=0\nTYPE=unspecified\nORIGINAL_TYPE=unspecified\nCLASS=manager\n"
                "SCOPE=session-2.scope\nFIFO=/run/systemd/sessions/2.ref\nSERVICE=systemd-user\n"
                "LEADER=905\nREALTIME=1753783201000000\nMONOTONIC=3610000000\n");
  for (const char* id : {"1", "2", "4", "5"}) {
    ASSERT_EQ(::mkfifo((d + "/" + id + ".ref").c_str(), 0600), 0);
  }
  CapturedLog log;
  auto [sessions, err] = ReadLogindSessions(d, "", log.get());
  ASSERT_EQ(err, nullptr);
  const std::vector<Session> want = {{"root", "tty1", "", 1753779600, 612},
                                     {"alice", "", "10.0.0.7", 1753783200, 901}};
  EXPECT_EQ(sessions, want);
  EXPECT_EQ(log.text(), "");
}

// An ssh login's record names no terminal; the login's shell holds it. Only
// a terminal login without a TTY line is looked up, and only in the
// process directory it is given.
TEST(ReadLogindSessionsTest, TerminalOfAnSshLoginFromItsProcesses) {
  ScratchDir dir;
  testing::FakeProc proc;
  const std::string ssh = "USER=alice\nCLASS=user\nSTATE=active\nTYPE=tty\nSERVICE=sshd\n";
  dir.Write("4", ssh + "LEADER=901\nREALTIME=1000000000\n");
  dir.Write("6", ssh + "LEADER=950\nREALTIME=2000000000\n");  // ssh host cmd: no terminal
  dir.Write("7", "USER=bob\nCLASS=user\nTYPE=unspecified\nLEADER=960\nREALTIME=3000000000\n");
  dir.Write("8", ssh + "TTY=pts/5\nLEADER=970\nREALTIME=4000000000\n");
  proc.Add(901, "sshd-session", 0, "/user.slice/user-1000.slice/session-4.scope", {905});
  proc.Add(905, "sshd-session", 0, "/user.slice/user-1000.slice/session-4.scope", {906});
  proc.Add(906, "bash", 136 << 8, "/user.slice/user-1000.slice/session-4.scope");
  proc.Add(950, "sshd-session", 0, "/user.slice/user-1000.slice/session-6.scope");
  proc.Add(960, "x", 136 << 8 | 1, "/user.slice/user-1001.slice/session-7.scope");
  proc.Add(970, "x", 136 << 8 | 2, "/user.slice/user-1000.slice/session-8.scope");

  CapturedLog log;
  auto [sessions, err] = ReadLogindSessions(dir.path(), proc.path(), log.get());
  ASSERT_EQ(err, nullptr);
  const std::vector<Session> want = {{"alice", "pts/0", "", 1000, 901},
                                     {"alice", "", "", 2000, 950},
                                     {"bob", "", "", 3000, 960},
                                     {"alice", "pts/5", "", 4000, 970}};
  EXPECT_EQ(sessions, want);

  auto [unlooked, unlookedErr] = ReadLogindSessions(dir.path(), "", log.get());
  ASSERT_EQ(unlookedErr, nullptr);
  ASSERT_EQ(unlooked.size(), 4u);
  EXPECT_EQ(unlooked[0].Line, "");
  EXPECT_EQ(log.text(), "");
}

// The look-up's cap is for all sessions of the listing together, and its
// end is logged once.
TEST(ReadLogindSessionsTest, TerminalLookUpStopsAtItsCapForTheRun) {
  ScratchDir dir;
  testing::FakeProc proc;
  const std::string ssh = "USER=alice\nCLASS=user\nSTATE=active\nTYPE=tty\n";
  for (int i = 1; i <= 4; ++i) {
    const std::string id = std::to_string(i);
    const std::string scope = "/user.slice/user-1000.slice/session-" + id + ".scope";
    dir.Write(id, ssh + "LEADER=" + std::to_string(100 * i) + "\nREALTIME=" + id + "000000\n");
    // The leader, its child and the shell: 6 files.
    proc.Add(100 * i, "sshd-session", 0, scope, {100 * i + 1});
    proc.Add(100 * i + 1, "sshd-session", 0, scope, {100 * i + 2});
    proc.Add(100 * i + 2, "bash", (136 << 8) | static_cast<uint32_t>(i), scope);
  }
  CapturedLog log;
  auto [sessions, err] = ReadLogindSessions(dir.path(), proc.path(), log.get(), 13);
  ASSERT_EQ(err, nullptr);
  ASSERT_EQ(sessions.size(), 4u);
  // Records are looked at in the directory's order: whichever two come
  // first get their terminals, the others none.
  size_t found = 0;
  for (const Session& s : sessions) {
    if (s.Line.empty()) continue;
    ++found;
    EXPECT_EQ(s.Line, "pts/" + std::to_string(s.Pid / 100));
  }
  EXPECT_EQ(found, 2u);
  const std::string want =
      "terminal look-up stopped after 13 process files: the cap of 13 process files in a run was "
      "reached; later ssh sessions get no terminal";
  const size_t at = log.text().find(want);
  EXPECT_NE(at, std::string::npos) << log.text();
  EXPECT_EQ(log.text().find(want, at + 1), std::string::npos) << log.text();
}

// The records and process files of a Debian 13 machine booted under qemu
// (tests/fixtures/booted/README.md): root on the serial console, bob over
// ssh on pts/0 (as the history has it), alice twice over ssh without a
// terminal, and the user managers. The release's own who printed "sshd" for
// all three ssh logins.
TEST(ReadLogindSessionsTest, RecordsOfABootedDebian13) {
  const std::string booted = KELVANE_TEST_DATA "/booted/trixie/first-boot";
  CapturedLog log;
  auto [sessions, err] = ReadLogindSessions(booted + "/sessions", booted + "/proc", log.get());
  ASSERT_EQ(err, nullptr);
  const std::vector<Session> want = {{"root", "ttyS0", "", 1797487835, 330},
                                     {"alice", "", "10.0.2.2", 1797487877, 439},
                                     {"bob", "pts/0", "10.0.2.2", 1797487878, 441},
                                     {"alice", "", "10.0.2.2", 1797487878, 440}};
  EXPECT_EQ(sessions, want);
  EXPECT_EQ(log.text(), "");
}

// A Debian 12 machine booted under qemu keeps both utmp and logind's
// records of the same logins: root on the serial console, alice and bob over
// ssh. logind names no terminal for the ssh logins; what the plug-in finds
// for them is what utmp says.
TEST(ReadLogindSessionsTest, SameTerminalsAsUtmpOnABootedDebian12) {
#if !defined(__x86_64__)
  GTEST_SKIP() << "the captured utmp file is in x86_64's record layout";
#endif
  const std::string booted = KELVANE_TEST_DATA "/booted/bookworm/first-boot";
  auto [fromUtmp, utmpErr] = ReadUtmp(booted + "/utmp");
  ASSERT_EQ(utmpErr, nullptr);
  CapturedLog log;
  auto [fromLogind, err] = ReadLogindSessions(booted + "/sessions", booted + "/proc", log.get());
  ASSERT_EQ(err, nullptr);
  // One login per user here; utmp's PID of root's login is its shell's, not
  // the leader's.
  auto lines = [](const std::vector<Session>& sessions) {
    std::map<std::string, std::string> byUser;
    for (const Session& s : sessions) byUser[s.User] = s.Line;
    return byUser;
  };
  const std::map<std::string, std::string> want = {
      {"root", "ttyS0"}, {"alice", "pts/0"}, {"bob", "pts/1"}};
  EXPECT_EQ(lines(fromUtmp), want);
  EXPECT_EQ(lines(fromLogind), want);
  // Without the process table logind's records alone leave them out.
  auto [unlooked, unlookedErr] = ReadLogindSessions(booted + "/sessions", "", log.get());
  ASSERT_EQ(unlookedErr, nullptr);
  EXPECT_EQ(lines(unlooked),
            (std::map<std::string, std::string>{{"root", "ttyS0"}, {"alice", ""}, {"bob", ""}}));
  EXPECT_EQ(log.text(), "");
}

TEST(ReadLogindSessionsTest, MissingDirectoryAndEmptyDirectory) {
  ScratchDir dir;
  CapturedLog log;
  auto [none, err] = ReadLogindSessions(dir.path() + "/absent", "", log.get());
  EXPECT_TRUE(none.empty());
  auto* os = dynamic_cast<const common::exception::OsError*>(err.get());
  ASSERT_NE(os, nullptr);
  EXPECT_EQ(os->Errno(), ENOENT);

  auto [empty, emptyErr] = ReadLogindSessions(dir.path(), "", log.get());
  EXPECT_TRUE(empty.empty());
  EXPECT_EQ(emptyErr, nullptr);
  EXPECT_EQ(log.text(), "");
}

TEST(ReadLogindSessionsTest, StopsAtTheSessionCap) {
  ScratchDir dir;
  for (size_t i = 0; i <= kMaxLogindSessions; ++i) {
    dir.Write(std::to_string(i), UserRecord("u", "pts/0", "1000000"));
  }
  CapturedLog log;
  auto [sessions, err] = ReadLogindSessions(dir.path(), "", log.get());
  ASSERT_EQ(err, nullptr);
  EXPECT_EQ(sessions.size(), kMaxLogindSessions);
  EXPECT_NE(log.text().find("logind sessions in " + dir.path() + " beyond the first 16384 skipped"),
            std::string::npos)
      << log.text();
}

}  // namespace
}  // namespace kvane::users
