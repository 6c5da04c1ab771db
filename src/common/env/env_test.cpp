#include "common/env/env.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <optional>
#include <ostream>
#include <set>
#include <sstream>
#include <thread>
#include <tuple>

#include "common/env/command.h"
#include "common/env/descendants.h"
#include "common/exception/exception.h"
#include "common/io/fd.h"
#include "common/runtime/util/process.h"

namespace common::env {
namespace {

namespace fs = std::filesystem;

std::string ReadStream(common::io::ReadCloser& stream) {
  std::string out;
  EXPECT_EQ(common::io::ReadAll(stream, out), nullptr);
  return out;
}

struct BashCase {
  const char* name;
  const char* command;
  const char* output;
  const char* error;  // nullptr: no error expected
};

void PrintTo(const BashCase& c, std::ostream* os) { *os << c.name; }

class ExecuteBashTest : public ::testing::TestWithParam<BashCase> {};

TEST_P(ExecuteBashTest, StandardOutputDecidesFirst) {
  const BashCase& c = GetParam();
  auto [out, err] = GetEnv()->ExecuteBash(c.command);
  EXPECT_EQ(out, c.output);
  if (c.error == nullptr) {
    EXPECT_EQ(err, nullptr) << err->Message();
  } else {
    ASSERT_NE(err, nullptr);
    EXPECT_EQ(err->Message(), c.error);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Rules, ExecuteBashTest,
    ::testing::Values(
        BashCase{"SilentSuccess", "exit 0", "", nullptr},
        BashCase{"TrimsWhiteSpace", "printf '  word \\t\\n'", "word", nullptr},
        BashCase{"TrimsUnicodeSpace", "printf '\\xc2\\xa0word\\xe3\\x80\\x80\\r\\n'", "word",
                 nullptr},
        BashCase{"OutputBeatsExitStatus", "echo word; exit 3", "word", nullptr},
        BashCase{"NewlineOnlyBeatsExitStatus", "echo; exit 1", "", nullptr},
        BashCase{"OutputBeatsStandardError", "echo err >&2; echo out", "out", nullptr},
        BashCase{"StandardErrorUntrimmed", "echo word >&2; exit 0", "", "word\n"},
        BashCase{"StandardErrorBeatsExitStatus", "echo ' oops' >&2; exit 4", "", " oops\n"},
        BashCase{"SilentFailure", "exit 2", "", "exit status 2"},
        BashCase{"KilledBySignal", "kill -KILL $$", "", "signal: Killed"},
        BashCase{"StandardInputIsEmpty", "cat; read line; echo read=$?", "read=1", nullptr},
        BashCase{"InnerTextKept", "echo '  a  b  '", "a  b", nullptr}),
    [](const ::testing::TestParamInfo<BashCase>& info) { return std::string(info.param.name); });

TEST(EnvCommandTest, LargeOutputOnBothStreamsIsCapturedWhole) {
  // Far beyond a pipe's buffer on both streams at once: reading only one
  // stream at a time would stall the child on the other.
  auto [stream, err] = GetEnv()->GetCommandReader(
      "bash",
      {"-c", "for i in $(seq 4000); do printf '%0200d\\n' $i; printf '%0100d\\n' $i >&2; done"});
  ASSERT_EQ(err, nullptr);
  std::string out = ReadStream(*stream);
  EXPECT_EQ(out.size(), 4000u * 201u);
  EXPECT_TRUE(out.ends_with(std::string(196, '0') + "4000\n"));
}

TEST(EnvCommandTest, ReaderKeepsOutputUntrimmedAndAlongsideAnError) {
  auto [stream, err] = GetEnv()->GetCommandReader("bash", {"-c", "printf ' x \\n'; exit 5"});
  EXPECT_EQ(err, nullptr);
  EXPECT_EQ(ReadStream(*stream), " x \n");

  auto [failed, failErr] = GetEnv()->GetCommandReader("bash", {"-c", "exit 5"});
  ASSERT_NE(failErr, nullptr);
  EXPECT_EQ(failErr->Message(), "exit status 5");
  ASSERT_NE(failed, nullptr);
  EXPECT_EQ(ReadStream(*failed), "");
}

TEST(EnvCommandTest, ArgumentsReachTheProgramUnchanged) {
  auto [stream, err] = GetEnv()->GetCommandReader("printf", {"[%s]", "a b", "", "$HOME", "*"});
  ASSERT_EQ(err, nullptr);
  EXPECT_EQ(ReadStream(*stream), "[a b][][$HOME][*]");
}

TEST(EnvCommandTest, MissingProgramGivesEmptyStreamAndStartError) {
  if (std::getenv("KELVANE_USER_EMULATION")) {
    GTEST_SKIP() << "user-mode emulation starts a child that exits 127 where the kernel refuses "
                    "the exec, so no start error can be seen";
  }
  auto [stream, err] = GetEnv()->GetCommandReader("kelvane-no-such-program", {"-x"});
  ASSERT_NE(err, nullptr);
  EXPECT_NE(err->Message().find("kelvane-no-such-program"), std::string::npos) << err->Message();
  EXPECT_NE(err->Message().find("No such file or directory"), std::string::npos) << err->Message();
  ASSERT_NE(stream, nullptr);
  EXPECT_EQ(ReadStream(*stream), "");
}

TEST(EnvCommandTest, MissingBashIsAStartError) {
  if (std::getenv("KELVANE_USER_EMULATION")) {
    GTEST_SKIP() << "user-mode emulation starts a child that exits 127 where the kernel refuses "
                    "the exec, so no start error can be seen";
  }
  // Programs are looked for through the children's PATH, whatever this
  // process's own says.
  const char* entries[] = {"PATH=/kelvane-nowhere", nullptr};
  auto child = std::make_shared<const ChildEnvironment>(entries);
  std::string out, errText;
  Error err = NewProcessCommand("bash", {"-c", "echo hi"}, child)->Run(out, errText);
  EXPECT_EQ(out, "");
  ASSERT_NE(err, nullptr);
  EXPECT_NE(err->Message().find("bash"), std::string::npos) << err->Message();
}

// Targets of this process's descriptors that a child inherits by design.
std::set<std::string> InheritableTargets() {
  std::set<std::string> targets;
  for (const auto& entry : fs::directory_iterator("/proc/self/fd")) {
    int fd = std::atoi(entry.path().filename().c_str());
    int flags = ::fcntl(fd, F_GETFD);
    std::error_code ec;
    auto target = fs::read_symlink(entry.path(), ec);
    if (flags >= 0 && !(flags & FD_CLOEXEC) && !ec) targets.insert(target.string());
  }
  return targets;
}

TEST(EnvCommandTest, ChildSeesOnlyItsOwnStandardStreams) {
  // ls lists the descriptors of the bash that runs it. Apart from 1 and 2 and
  // what this test process itself lets children inherit, no pipe may appear:
  // it would be one of our pipe ends leaking into the child.
  const std::set<std::string> inherited = InheritableTargets();
  auto [out, err] = GetEnv()->ExecuteBash("ls -l /proc/$$/fd");
  ASSERT_EQ(err, nullptr);
  std::istringstream lines(out);
  std::string line;
  int seen = 0;
  while (std::getline(lines, line)) {
    auto arrow = line.find(" -> ");
    if (arrow == std::string::npos) continue;
    auto fdStart = line.rfind(' ', arrow - 1) + 1;
    std::string fd = line.substr(fdStart, arrow - fdStart);
    std::string target = line.substr(arrow + 4);
    ++seen;
    if (fd == "0") {
      EXPECT_EQ(target, "/dev/null");
    }
    if (fd != "1" && fd != "2" && !inherited.count(target)) {
      EXPECT_EQ(target.rfind("pipe:", 0), std::string::npos) << line;
    }
  }
  EXPECT_GE(seen, 3) << out;
}

TEST(EnvCommandTest, NoChildIsLeftBehind) {
  // Only what becomes of the children matters here, not the results.
  (void)GetEnv()->ExecuteBash("echo a");
  (void)GetEnv()->ExecuteBash("exit 3");
  (void)GetEnv()->GetCommandReader("kelvane-no-such-program", {});
  errno = 0;
  EXPECT_EQ(::waitpid(-1, nullptr, WNOHANG), -1);
  EXPECT_EQ(errno, ECHILD);
}

extern "C" void IgnoreAlarm(int) {}

TEST(EnvCommandTest, InterruptingSignalsDoNotCutTheOutput) {
  // A signal handler without SA_RESTART makes poll, read and waitpid fail
  // with EINTR while the child runs; the result must come through intact.
  struct sigaction action {
  }, previous{};
  action.sa_handler = IgnoreAlarm;
  sigemptyset(&action.sa_mask);
  ASSERT_EQ(::sigaction(SIGALRM, &action, &previous), 0);
  struct itimerval timer {};
  timer.it_interval.tv_usec = 500;
  timer.it_value.tv_usec = 500;
  ::setitimer(ITIMER_REAL, &timer, nullptr);
  auto [out, err] = GetEnv()->ExecuteBash("sleep 0.2; seq 20000 | tail -n 1");
  struct itimerval off {};
  ::setitimer(ITIMER_REAL, &off, nullptr);
  ::sigaction(SIGALRM, &previous, nullptr);
  EXPECT_EQ(err, nullptr);
  EXPECT_EQ(out, "20000");
}

class RecordingCommand : public Command {
 public:
  RecordingCommand(std::string out, std::string err, Error runErr)
      : out_(std::move(out)), err_(std::move(err)), runErr_(std::move(runErr)) {}
  Error Run(std::string& out, std::string& err) override {
    out = out_;
    err = err_;
    return runErr_;
  }

 private:
  std::string out_, err_;
  Error runErr_;
};

TEST(EnvCommandTest, BothOperationsBuildThroughTheReplaceableConstructor) {
  std::vector<std::pair<std::string, std::vector<std::string>>> calls;
  ScopedCommandConstructor fake([&](const std::string& name, const std::vector<std::string>& args) {
    calls.emplace_back(name, args);
    return std::make_unique<RecordingCommand>("", "", common::exception::MakeError("boom"));
  });
  auto [out, err] = GetEnv()->ExecuteBash("who -b | head -1");
  ASSERT_NE(err, nullptr);
  EXPECT_EQ(err->Message(), "boom");
  (void)GetEnv()->GetCommandReader("last", {"-w", "-25"});  // only the recorded call counts
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].first, "bash");
  EXPECT_EQ(calls[0].second, (std::vector<std::string>{"-c", "who -b | head -1"}));
  EXPECT_EQ(calls[1].first, "last");
  EXPECT_EQ(calls[1].second, (std::vector<std::string>{"-w", "-25"}));
}

TEST(EnvCommandTest, ConstructorIsRestoredAfterReplacement) {
  {
    ScopedCommandConstructor fake([](const std::string&, const std::vector<std::string>&) {
      return std::make_unique<RecordingCommand>("fake", "", nullptr);
    });
    EXPECT_EQ(GetEnv()->ExecuteBash("echo real").first, "fake");
  }
  EXPECT_EQ(GetEnv()->ExecuteBash("echo real").first, "real");
}

class TempDir {
 public:
  TempDir() {
    std::string pattern = ::testing::TempDir() + "kelvane-env-XXXXXX";
    path_ = ::mkdtemp(pattern.data()) ? pattern : std::string();
  }
  ~TempDir() {
    std::error_code ec;
    if (!path_.empty()) fs::remove_all(path_, ec);
  }
  const std::string& path() const { return path_; }
  void File(const std::string& rel, const std::string& text = "") {
    std::ofstream(path_ + "/" + rel) << text;
  }
  void Dir(const std::string& rel) { fs::create_directories(path_ + "/" + rel); }

 private:
  std::string path_;
};

// Runs bash -c line with a children's environment built from extra entries
// and this process's PATH; returns standard output.
std::string RunWithEnvironment(const std::vector<std::string>& extra, const std::string& line) {
  std::vector<std::string> entries = extra;
  const char* path = std::getenv("PATH");
  entries.push_back(std::string("PATH=") + (path ? path : ""));
  std::vector<const char*> env;
  for (const std::string& e : entries) env.push_back(e.c_str());
  env.push_back(nullptr);
  auto child = std::make_shared<const ChildEnvironment>(env.data());
  std::string out, err;
  Error runErr = NewProcessCommand("bash", {"-c", line}, child)->Run(out, err);
  EXPECT_EQ(runErr, nullptr) << runErr->Message();
  EXPECT_EQ(err, "");
  return out;
}

// The same through env(1), which hands the entries to bash unfiltered: the
// control that shows the entries would take effect if they got through.
std::string RunWithEnvironmentUnfiltered(const std::vector<std::string>& extra,
                                         const std::string& line) {
  const char* path = std::getenv("PATH");
  std::vector<std::string> args = {"-i", std::string("PATH=") + (path ? path : "")};
  args.insert(args.end(), extra.begin(), extra.end());
  args.insert(args.end(), {"bash", "-c", line});
  auto [stream, err] = GetEnv()->GetCommandReader("env", args);
  EXPECT_EQ(err, nullptr) << err->Message();
  return ReadStream(*stream);
}

TEST(EnvChildEnvironmentTest, StartupFilesAndExportedFunctionsDoNotRun) {
  TempDir tmp;
  const std::string marker = tmp.path() + "/sourced";
  const std::string rc = tmp.path() + "/rc.sh";
  std::ofstream(rc) << "echo sourced; touch " << marker << "\n";
  std::ofstream(tmp.path() + "/shrc") << "echo env-sourced; touch " << marker << "\n";
  // A check that the fixture itself is sound: the same variables in a plain
  // environment do make bash run them.
  ASSERT_EQ(RunWithEnvironmentUnfiltered({"BASH_ENV=" + rc, "BASH_FUNC_who%%=() { echo fake; }"},
                                         "who; type -t who"),
            "sourced\nfake\nfunction\n");
  ASSERT_TRUE(fs::exists(marker));
  fs::remove(marker);

  EXPECT_EQ(RunWithEnvironment({"BASH_ENV=" + rc, "ENV=" + tmp.path() + "/shrc",
                                "BASH_FUNC_who%%=() { echo fake; }"},
                               "type -t who; printenv BASH_ENV ENV || echo none"),
            "file\nnone\n");
  EXPECT_FALSE(fs::exists(marker));
}

TEST(EnvChildEnvironmentTest, ShellTracingDoesNotRunCode) {
  TempDir tmp;
  const std::string marker = tmp.path() + "/traced";
  const std::vector<std::string> vars = {"SHELLOPTS=xtrace", "PS4=$(touch " + marker + ")+ ",
                                         "BASH_XTRACEFD=1"};
  // The control: unfiltered, every bash -c traces its commands (and, unless
  // it runs as root, which keeps its own PS4, runs the prompt's command).
  const std::string traced = RunWithEnvironmentUnfiltered(vars, "echo hi");
  ASSERT_NE(traced, "hi\n");
  ASSERT_NE(traced.find("echo hi\n"), std::string::npos) << traced;
  fs::remove(marker);

  // No tracing, and bash's own PS4 instead of the environment's.
  EXPECT_EQ(RunWithEnvironment(vars, "echo \"$-|$PS4\""), "hBc|+ \n");
  EXPECT_FALSE(fs::exists(marker));
}

// With no PATH (or an empty one) a bash in the working directory must not
// stand in for the host's.
TEST(EnvChildEnvironmentTest, EmptyPathNeverRunsFromTheWorkingDirectory) {
  TempDir tmp;
  const std::string fake = tmp.path() + "/bash";
  std::ofstream(fake) << "#!/bin/sh\necho fake\n";
  fs::permissions(fake, fs::perms::owner_all);
  const fs::path saved = fs::current_path();
  fs::current_path(tmp.path());
  for (const char* path : {"PATH=", "PATH=.", "PATH=:"}) {
    const char* entries[] = {path, nullptr};
    auto child = std::make_shared<const ChildEnvironment>(entries);
    std::string out, errText;
    Error err = NewProcessCommand("bash", {"-c", "echo real"}, child)->Run(out, errText);
    EXPECT_EQ(err, nullptr) << path << ": " << err->Message();
    EXPECT_EQ(out, "real\n") << path;
  }
  fs::current_path(saved);
}

TEST(EnvChildEnvironmentTest, ChildrenRunUntranslated) {
  EXPECT_EQ(RunWithEnvironment({"LANG=de_DE.UTF-8", "LC_ALL=de_DE.UTF-8", "LANGUAGE=de:fr"},
                               "echo \"$LC_ALL|${LANGUAGE-unset}|$LANG\""),
            "C.UTF-8|unset|de_DE.UTF-8\n");
}

// The probe of the variables that make a child load code: one library,
// libkelvaneprobe.so, in two builds. The planted one creates the file
// $KELVANE_PROBE_MARKER names as soon as it is loaded; the harmless one does
// nothing. The program needs the library and finds the harmless build through
// its RUNPATH, which LD_LIBRARY_PATH goes before.
constexpr const char* kProbeLibrarySource = R"(#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>
#ifdef PLANTED
__attribute__((constructor)) static void planted(void) {
  const char* marker = getenv("KELVANE_PROBE_MARKER");
  if (marker) close(open(marker, O_WRONLY | O_CREAT | O_CLOEXEC, 0600));
}
#endif
int kelvane_probe(void) { return 0; }
)";
constexpr const char* kProbeProgramSource = R"(#include <stdio.h>
int kelvane_probe(void);
int main(void) { puts("ran"); return kelvane_probe(); }
)";

struct Probe {
  std::string planted;  // the planted build of the library
  std::string program;  // empty unless asked for
};

// Why the probe cannot be built here; empty when it can.
std::string ProbeUnavailable() {
  if (std::getenv("KELVANE_USER_EMULATION")) {
    return "the probe would be built for this machine, not for the emulated one";
  }
  const char* path = std::getenv("PATH");
  std::istringstream dirs(path ? path : "");
  for (std::string dir; std::getline(dirs, dir, ':');) {
    if (!dir.empty() && ::access((dir + "/cc").c_str(), X_OK) == 0) return "";
  }
  return "no C compiler (cc) to build the planted library with";
}

void Compile(const std::vector<std::string>& args) {
  auto [stream, err] = GetEnv()->GetCommandReader("cc", args);
  EXPECT_EQ(err, nullptr) << "cc: " << err->Message();
}

// Builds the probe under dir with the system's C compiler.
Probe BuildProbe(const std::string& dir, bool withProgram) {
  fs::create_directories(dir + "/planted");
  const std::string source = dir + "/probe.c";
  std::ofstream(source) << kProbeLibrarySource;
  Probe probe{dir + "/planted/libkelvaneprobe.so", ""};
  Compile({"-shared", "-fPIC", "-DPLANTED", "-o", probe.planted, source});
  if (withProgram) {
    const std::string harmless = dir + "/harmless";
    fs::create_directories(harmless);
    Compile({"-shared", "-fPIC", "-o", harmless + "/libkelvaneprobe.so", source});
    std::ofstream(dir + "/main.c") << kProbeProgramSource;
    probe.program = dir + "/probe";
    Compile({"-o", probe.program, dir + "/main.c", "-L" + harmless, "-lkelvaneprobe",
             "-Wl,-rpath," + harmless});
  }
  return probe;
}

// Makes dir the working directory for the life of the object.
class ScopedWorkingDirectory {
 public:
  explicit ScopedWorkingDirectory(const std::string& dir) : saved_(fs::current_path()) {
    fs::current_path(dir);
  }
  ~ScopedWorkingDirectory() { fs::current_path(saved_); }
  ScopedWorkingDirectory(const ScopedWorkingDirectory&) = delete;
  ScopedWorkingDirectory& operator=(const ScopedWorkingDirectory&) = delete;

 private:
  fs::path saved_;
};

// A library named like one the child needs, in a directory LD_LIBRARY_PATH
// names: relative, absolute, or by an empty entry, which means the working
// directory (what export LD_LIBRARY_PATH=$LD_LIBRARY_PATH:/x makes of an
// unset variable).
TEST(EnvChildEnvironmentTest, APlantedLibraryIsNeverLoaded) {
  if (std::string why = ProbeUnavailable(); !why.empty()) GTEST_SKIP() << why;
  TempDir tmp;
  const Probe probe = BuildProbe(tmp.path() + "/build", true);
  ASSERT_FALSE(::testing::Test::HasFailure()) << "the probe did not build";
  tmp.Dir("lib");
  fs::copy_file(probe.planted, tmp.path() + "/lib/libkelvaneprobe.so");
  fs::copy_file(probe.planted, tmp.path() + "/libkelvaneprobe.so");
  const std::string marker = tmp.path() + "/marker";
  ScopedWorkingDirectory cwd(tmp.path());
  struct Case {
    const char* name;
    std::string value;
  };
  const Case cases[] = {
      {"relative directory", "lib"},
      {"absolute directory", tmp.path() + "/lib"},
      {"empty entry", ":" + tmp.path() + "/none"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::vector<std::string> vars = {"LD_LIBRARY_PATH=" + c.value,
                                           "KELVANE_PROBE_MARKER=" + marker};
    // The control: handed over as they are, the planted library runs.
    ASSERT_EQ(RunWithEnvironmentUnfiltered(vars, probe.program), "ran\n");
    ASSERT_TRUE(fs::exists(marker));
    fs::remove(marker);

    EXPECT_EQ(RunWithEnvironment(vars, probe.program + "; printenv LD_LIBRARY_PATH || echo none"),
              "ran\nnone\n");
    EXPECT_FALSE(fs::exists(marker));
  }
}

// A character set module that GCONV_PATH names, loaded by a child that
// converts from that character set.
TEST(EnvChildEnvironmentTest, APlantedCharacterSetModuleIsNeverLoaded) {
  if (std::string why = ProbeUnavailable(); !why.empty()) GTEST_SKIP() << why;
  TempDir tmp;
  const Probe probe = BuildProbe(tmp.path() + "/build", false);
  ASSERT_FALSE(::testing::Test::HasFailure()) << "the probe did not build";
  tmp.Dir("gconv");
  fs::copy_file(probe.planted, tmp.path() + "/gconv/kelvane-probe.so");
  tmp.File("gconv/gconv-modules",
           "module KELVANE-PROBE// INTERNAL kelvane-probe 1\n"
           "module INTERNAL KELVANE-PROBE// kelvane-probe 1\n");
  const std::string marker = tmp.path() + "/marker";
  const std::vector<std::string> vars = {"GCONV_PATH=" + tmp.path() + "/gconv",
                                         "KELVANE_PROBE_MARKER=" + marker};
  // The module has no conversion in it: iconv fails either way, once the
  // library is loaded or because the character set is unknown.
  const std::string line = "iconv -f KELVANE-PROBE -t UTF-8 </dev/null 2>/dev/null; echo done";
  ASSERT_EQ(RunWithEnvironmentUnfiltered(vars, line), "done\n");
  ASSERT_TRUE(fs::exists(marker)) << "the control did not load the planted module";
  fs::remove(marker);

  EXPECT_EQ(RunWithEnvironment(vars, line), "done\n");
  EXPECT_FALSE(fs::exists(marker));
}

TEST(EnvChildEnvironmentTest, BothOperationsUseTheProcessChildrensEnvironment) {
  const char* path = std::getenv("PATH");
  const std::string want = std::string("C.UTF-8|") + ChildSearchPath(path);
  EXPECT_EQ(GetEnv()->ExecuteBash("echo \"$LC_ALL|$PATH\"").first, want);
  auto [stream, err] = GetEnv()->GetCommandReader("printenv", {"LC_ALL"});
  ASSERT_EQ(err, nullptr);
  EXPECT_EQ(ReadStream(*stream), "C.UTF-8\n");
}

// Sets the command limits for the life of the object.
class ScopedLimits {
 public:
  explicit ScopedLimits(int64_t seconds, size_t maxOutput = kDefaultMaxOutputBytes)
      : previous_(GetCommandLimits()) {
    SetCommandLimits(CommandLimits{seconds, maxOutput});
  }
  ~ScopedLimits() { SetCommandLimits(previous_); }
  ScopedLimits(const ScopedLimits&) = delete;
  ScopedLimits& operator=(const ScopedLimits&) = delete;

 private:
  CommandLimits previous_;
};

struct ProcInfo {
  char state;
  pid_t ppid;
  pid_t pgrp;
};

// A process that still runs; a zombie or a reaped one gives nothing. A
// process that ends between the open and the read fails the read (ESRCH):
// that too means it is gone.
std::optional<ProcInfo> LiveProcess(pid_t pid) {
  const std::string path = "/proc/" + std::to_string(pid) + "/stat";
  common::io::Fd file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (file.get() < 0) return std::nullopt;
  std::string text;
  if (common::io::ReadFile(file.get(), 4096, text, path)) return std::nullopt;
  auto name_end = text.rfind(')');
  if (name_end == std::string::npos) return std::nullopt;
  std::istringstream rest(text.substr(name_end + 1));
  ProcInfo info{};
  rest >> info.state >> info.ppid >> info.pgrp;
  if (!rest || info.state == 'Z' || info.state == 'X') return std::nullopt;
  return info;
}

std::vector<pid_t> LiveGroupMembers(pid_t pgrp) {
  std::vector<pid_t> members;
  for (const auto& entry : fs::directory_iterator("/proc")) {
    pid_t pid = static_cast<pid_t>(std::atoi(entry.path().filename().c_str()));
    if (pid <= 0) continue;
    auto info = LiveProcess(pid);
    if (info && info->pgrp == pgrp) members.push_back(pid);
  }
  return members;
}

// SIGKILL is delivered, not awaited: give a killed process a moment to go.
// The bound only keeps a failing check from waiting forever.
template <typename Gone>
bool GoneWithin(Gone gone, std::chrono::seconds limit = std::chrono::seconds(10)) {
  auto until = std::chrono::steady_clock::now() + limit;
  while (!gone()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

pid_t ReadPid(const std::string& path) {
  std::ifstream file(path);
  pid_t pid = 0;
  file >> pid;
  return pid;
}

// Ends a process a failed check left behind.
void KillIfAlive(pid_t pid) {
  if (pid > 0 && LiveProcess(pid)) ::kill(pid, SIGKILL);
}

// A run of a command that writes a pid to the file named "F" in it.
struct PidRun {
  std::string command;  // as run, "F" replaced by the file's path
  std::string out;
  Error err;
  pid_t pid;  // what the command wrote; 0 when nothing
};

PidRun RunWritingPid(const TempDir& tmp, const char* command) {
  const std::string file = tmp.path() + "/pid";
  fs::remove(file);
  PidRun run{command, "", nullptr, 0};
  for (size_t at = run.command.find('F'); at != std::string::npos;
       at = run.command.find('F', at + file.size())) {
    run.command.replace(at, 1, file);
  }
  std::tie(run.out, run.err) = GetEnv()->ExecuteBash(run.command);
  run.pid = ReadPid(file);
  return run;
}

TEST(EnvLimitsTest, DeadlineKillsTheWholeGroup) {
  // Each command writes its own pid, which is also its process group, to F.
  struct Case {
    const char* name;
    const char* command;
  };
  const Case cases[] = {
      {"sleeps", "echo $$ > F; sleep 1000"},
      {"ignores termination", "trap \"\" TERM HUP INT; echo $$ > F; sleep 1000"},
      {"closed its output first", "echo $$ > F; exec >&- 2>&-; sleep 1000"},
      {"waits for its own child", "echo $$ > F; sleep 1000 & wait"},
  };
  ScopedLimits limits(1);
  TempDir tmp;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PidRun run = RunWritingPid(tmp, c.command);
    EXPECT_EQ(run.out, "");
    ASSERT_NE(run.err, nullptr);
    EXPECT_TRUE(IsCommandLimitError(run.err));
    EXPECT_EQ(run.err->Message(), "bash -c '" + run.command + "' timed out after 1 s");
    const pid_t group = run.pid;
    ASSERT_GT(group, 0);
    EXPECT_TRUE(GoneWithin([&] { return LiveGroupMembers(group).empty(); }));
    for (pid_t pid : LiveGroupMembers(group)) KillIfAlive(pid);
  }
}

TEST(EnvLimitsTest, DeadlineFailsTheRunWhateverItPrinted) {
  ScopedLimits limits(1);
  auto [out, err] = GetEnv()->ExecuteBash("echo partial; echo noise >&2; sleep 1000");
  EXPECT_EQ(out, "");
  ASSERT_NE(err, nullptr);
  EXPECT_EQ(err->Message(),
            "bash -c 'echo partial; echo noise >&2; sleep 1000' timed out after 1 s");

  // The reader still hands over what was captured, beside the error.
  auto [stream, readerErr] = GetEnv()->GetCommandReader("bash", {"-c", "echo partial; sleep 1000"});
  ASSERT_NE(readerErr, nullptr);
  EXPECT_EQ(readerErr->Message(), "bash -c 'echo partial; sleep 1000' timed out after 1 s");
  ASSERT_NE(stream, nullptr);
  EXPECT_EQ(ReadStream(*stream), "partial\n");
}

// The deadline of one command: its own, unless what is left of the run's
// ends sooner.
TEST(EnvLimitsTest, ACommandGetsTheLesserOfItsDeadlineAndTheRunsTimeLeft) {
  using Clock = std::chrono::steady_clock;
  using std::chrono::seconds;
  const Clock::time_point now = Clock::now();
  struct Case {
    const char* name;
    int64_t own;
    Clock::time_point run;
    Clock::time_point want;
    bool byRun;
  } cases[] = {
      {"no run deadline: 1 s", 1, Clock::time_point::max(), now + seconds(1), false},
      {"no run deadline: 10 s", 10, Clock::time_point::max(), now + seconds(10), false},
      {"below 1: the default", 0, Clock::time_point::max(),
       now + seconds(kDefaultCommandTimeoutSeconds), false},
      {"the run ends sooner", 10, now + seconds(3), now + seconds(3), true},
      {"the run ends at the same moment", 4, now + seconds(4), now + seconds(4), false},
      {"the run ends later", 2, now + seconds(30), now + seconds(2), false},
      {"the run's deadline has passed", 10, now - seconds(1), now - seconds(1), true},
      {"held at the longest deadline", INT64_MAX, Clock::time_point::max(),
       now + seconds(kMaxCommandTimeoutSeconds), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CommandLimits limits;
    limits.TimeoutSeconds = c.own;
    limits.RunDeadline = c.run;
    const CommandEnd end = CommandDeadline(limits, now);
    EXPECT_TRUE(end.At == c.want);
    EXPECT_EQ(end.ByRun, c.byRun);
  }
}

// A sleeper well past a 1 s deadline (1.5 s of margin, which no slow machine
// closes: the child cannot end before its sleep does) is cut short.
TEST(EnvLimitsTest, ASleeperPastTheDeadlineTimesOut) {
  ScopedLimits limits(1);
  auto [out, err] = GetEnv()->ExecuteBash("sleep 2.5; echo late");
  EXPECT_EQ(out, "");
  ASSERT_NE(err, nullptr);
  EXPECT_TRUE(IsCommandLimitError(err));
  EXPECT_EQ(err->Message(), "bash -c 'sleep 2.5; echo late' timed out after 1 s");
}

// A stop descriptor with or without a signal waiting, as a run has.
struct StopPair {
  common::io::Fd read, write;
  StopPair() {
    int fds[2];
    EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
    read.reset(fds[0]);
    write.reset(fds[1]);
  }
  void Signal(int sig) const {
    const auto byte = static_cast<unsigned char>(sig);
    EXPECT_EQ(::send(write.get(), &byte, 1, 0), 1);
  }
};

// Sets limits bounded by a run for the life of the object.
class ScopedRunLimits {
 public:
  ScopedRunLimits(int64_t seconds, std::chrono::steady_clock::time_point runDeadline, int stopFd)
      : previous_(GetCommandLimits()) {
    CommandLimits limits;
    limits.TimeoutSeconds = seconds;
    limits.RunDeadline = runDeadline;
    limits.StopFd = stopFd;
    SetCommandLimits(limits);
  }
  ~ScopedRunLimits() { SetCommandLimits(previous_); }
  ScopedRunLimits(const ScopedRunLimits&) = delete;
  ScopedRunLimits& operator=(const ScopedRunLimits&) = delete;

 private:
  CommandLimits previous_;
};

// The run's deadline and its stop end a command as its own deadline does:
// the whole group killed and reaped, the run failed with the reason.
TEST(EnvLimitsTest, TheRunsDeadlineAndStopEndACommand) {
  using std::chrono::milliseconds;
  struct Case {
    const char* name;
    milliseconds runLeft;
    int signalAfterMs;  // -1: no signal
    const char* reason;
  } cases[] = {
      {"the run's deadline comes first", milliseconds(1000), -1, "timed out at the run's deadline"},
      {"a stop signal while it runs", milliseconds(600000), 300, "stopped by signal SIGTERM"},
  };
  TempDir tmp;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    StopPair stop;
    ScopedRunLimits limits(600, std::chrono::steady_clock::now() + c.runLeft, stop.read.get());
    std::thread signaller([&] {
      if (c.signalAfterMs < 0) return;
      std::this_thread::sleep_for(milliseconds(c.signalAfterMs));
      stop.Signal(SIGTERM);
    });
    PidRun run = RunWritingPid(tmp, "echo $$ > F; sleep 1000");
    signaller.join();
    ASSERT_NE(run.err, nullptr);
    EXPECT_TRUE(IsCommandLimitError(run.err));
    EXPECT_EQ(run.err->Message(), "bash -c '" + run.command + "' " + c.reason);
    const pid_t group = run.pid;
    ASSERT_GT(group, 0);
    EXPECT_TRUE(GoneWithin([&] { return LiveGroupMembers(group).empty(); }));
    for (pid_t pid : LiveGroupMembers(group)) KillIfAlive(pid);
  }
}

// A run out of time or stopping starts no command at all.
TEST(EnvLimitsTest, NoCommandStartsAfterTheRunsEnd) {
  struct Case {
    const char* name;
    bool passed;
    int sig;
    const char* reason;
  } cases[] = {
      {"deadline passed", true, 0, "the run's deadline has passed"},
      {"stopped", false, SIGHUP, "stopped by signal SIGHUP"},
  };
  TempDir tmp;
  const std::string mark = tmp.path() + "/ran";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    StopPair stop;
    if (c.sig) stop.Signal(c.sig);
    const auto now = std::chrono::steady_clock::now();
    ScopedRunLimits limits(600,
                           c.passed ? now - std::chrono::seconds(1) : now + std::chrono::hours(1),
                           stop.read.get());
    auto [out, err] = GetEnv()->ExecuteBash("touch " + mark);
    ASSERT_NE(err, nullptr);
    EXPECT_TRUE(IsCommandLimitError(err));
    EXPECT_EQ(err->Message(), "bash -c 'touch " + mark + "' not started: " + c.reason);
    EXPECT_FALSE(fs::exists(mark));
  }
}

TEST(EnvLimitsTest, EndlessOutputStopsAtTheCap) {
  // The deadline is far off: only the cap can end these runs in time.
  ScopedLimits limits(600);
  auto [stream, err] = GetEnv()->GetCommandReader("yes", {});
  ASSERT_NE(err, nullptr);
  EXPECT_TRUE(IsCommandLimitError(err));
  EXPECT_EQ(err->Message(), "yes output exceeded 4 MiB");
  std::string kept = ReadStream(*stream);
  EXPECT_EQ(kept.size(), kDefaultMaxOutputBytes);
  EXPECT_TRUE(kept.starts_with("y\ny\n"));

  auto [out, bashErr] = GetEnv()->ExecuteBash("yes");
  EXPECT_EQ(out, "");
  ASSERT_NE(bashErr, nullptr);
  EXPECT_EQ(bashErr->Message(), "bash -c yes output exceeded 4 MiB");

  auto [errOut, errErr] = GetEnv()->ExecuteBash("yes >&2");
  ASSERT_NE(errErr, nullptr);
  EXPECT_EQ(errErr->Message(), "bash -c 'yes >&2' output exceeded 4 MiB");
}

TEST(EnvLimitsTest, CapCountsBothStreamsTogether) {
  struct Case {
    const char* command;
    const char* out;
    const char* error;  // nullptr: no error
  };
  const Case cases[] = {
      {"printf 0123456789", "0123456789", nullptr},
      {"printf 0123456789x", "", "bash -c 'printf 0123456789x' output exceeded 10 bytes"},
      {"printf 01234; printf 56789 >&2", "01234", nullptr},
      {"printf 01234; printf 567890 >&2", "",
       "bash -c 'printf 01234; printf 567890 >&2' output exceeded 10 bytes"},
      {"printf 0123456789; printf x >&2", "",
       "bash -c 'printf 0123456789; printf x >&2' output exceeded 10 bytes"},
  };
  ScopedLimits limits(600, 10);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.command);
    auto [out, err] = GetEnv()->ExecuteBash(c.command);
    EXPECT_EQ(out, c.out);
    if (c.error == nullptr) {
      EXPECT_EQ(err, nullptr) << err->Message();
    } else {
      ASSERT_NE(err, nullptr);
      EXPECT_EQ(err->Message(), c.error);
    }
  }
}

TEST(EnvLimitsTest, GrandchildHoldingThePipesDoesNotHoldTheRun) {
  // With the deadline this far off, a run that waited for the end of the
  // pipes would fail with a timeout instead of answering.
  struct Case {
    const char* name;
    const char* command;
  };
  const Case cases[] = {
      {"both pipes", "sleep 1000 & echo $! > F; echo hi"},
      {"standard output", "sleep 1000 2>/dev/null & echo $! > F; echo hi"},
      {"standard error", "sleep 1000 >/dev/null & echo $! > F; echo hi"},
      {"writes later", "(sleep 1000; echo late) & echo $! > F; echo hi"},
  };
  ScopedLimits limits(30);
  TempDir tmp;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PidRun run = RunWritingPid(tmp, c.command);
    EXPECT_EQ(run.err, nullptr) << run.err->Message();
    EXPECT_EQ(run.out, "hi");
    const pid_t grandchild = run.pid;
    ASSERT_GT(grandchild, 0);
    EXPECT_TRUE(GoneWithin([&] { return !LiveProcess(grandchild); }));
    KillIfAlive(grandchild);
  }
}

// Runs body in a child process that stands in for the plug-in and gives
// back its report: empty when all went well, else what went wrong. The
// stand-in is a process of its own, so it can adopt and end its
// descendants as the plug-in does without touching this test process's.
std::string InStandIn(const std::function<std::string()>& body) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return "pipe: " + std::string(std::strerror(errno));
  common::io::Fd readEnd(fds[0]);
  common::io::Fd writeEnd(fds[1]);
  const pid_t pid = ::fork();
  if (pid < 0) return "fork: " + std::string(std::strerror(errno));
  if (pid == 0) {
    const std::string report = body();
    (void)common::io::WriteAll(writeEnd.get(), report, "");
    ::_exit(0);
  }
  writeEnd.reset();
  int status = 0;
  if (!GoneWithin([&] { return ::waitpid(pid, &status, WNOHANG) == pid; },
                  std::chrono::seconds(60))) {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, &status, 0);
    return "the stand-in had not ended after 60 s";
  }
  std::string report;
  (void)common::io::ReadFile(readEnd.get(), 65536, report, "");
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    return "the stand-in failed, wait status " + std::to_string(status) + ": " + report;
  }
  return report;
}

// A grandchild in a session of its own escapes the kill of the child's
// group and keeps the pipes open. Once the child has ended, what is left in
// the pipes is taken without waiting for that grandchild; it is ended when
// the run ends, however it got away.
TEST(EnvLimitsTest, EscapedGrandchildrenDoNotOutliveTheRun) {
  struct Case {
    const char* name;
    const char* command;
  };
  // Each command answers once the escaped process has written its pid: it
  // is in its own session by then.
  const Case cases[] = {
      {"own session",
       R"(setsid sh -c 'echo $$ > F; exec sleep 60' & until [ -s F ]; do sleep 0.01; done; echo hi)"},
      {"double fork and own session",
       R"((setsid sh -c 'echo $$ > F; exec sleep 60' &); until [ -s F ]; do sleep 0.01; done; echo hi)"},
      {"own session inside an escaped one",
       R"(setsid sh -c "setsid sh -c 'echo \$\$ > F; exec sleep 60' & exec sleep 60" & )"
       R"(until [ -s F ]; do sleep 0.01; done; echo hi)"},
  };
  ScopedLimits limits(30);
  TempDir tmp;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string report = InStandIn([&]() -> std::string {
      if (Error err = AdoptOrphans()) return "not adopted: " + err->Message();
      PidRun run = RunWritingPid(tmp, c.command);
      if (run.err) return "run: " + run.err->Message();
      if (run.out != "hi") return "output: " + run.out;
      if (run.pid <= 0) return "no pid written";
      if (!LiveProcess(run.pid)) return "the run waited for the escaped process to end";
      const DescendantsEnd end = EndDescendants(kReapGrace);
      if (end.Err) return "not ended: " + end.Err->Message();
      if (end.Reaped < 1) return "nothing reaped";
      return "";
    });
    EXPECT_EQ(report, "");
    const pid_t escaped = ReadPid(tmp.path() + "/pid");
    ASSERT_GT(escaped, 0);
    EXPECT_FALSE(LiveProcess(escaped).has_value()) << "the escaped process outlived the run";
    KillIfAlive(escaped);
  }
}

// Whatever is left at the end is killed and reaped: nothing at all (the
// normal path, where only the run's commands were started and each was
// reaped), a child that has ended unreaped, a running one, and a group
// whose member becomes ours only once its parent is gone.
TEST(EnvDescendantsTest, EndsAndReapsWhateverIsLeft) {
  struct Case {
    const char* name;
    const char* command;  // run by sh in a process group of its own; nullptr: none
    int wantReaped;
  };
  const Case cases[] = {
      {"nothing left", nullptr, 0},
      {"ended", "echo ready; exit 0", 1},
      {"running", "echo ready; exec sleep 60", 1},
      {"group with a member", "sleep 60 & echo ready; exec sleep 60", 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string report = InStandIn([&]() -> std::string {
      if (Error err = AdoptOrphans()) return "not adopted: " + err->Message();
      auto [out, err] = GetEnv()->ExecuteBash("echo ran");
      if (err || out != "ran") return "the run's own command failed";
      if (c.command != nullptr) {
        // The command says "ready" on its standard output once all its
        // processes are there.
        int ready[2];
        if (::pipe(ready) != 0) return "pipe failed";
        const pid_t child = ::fork();
        if (child < 0) return "fork failed";
        if (child == 0) {
          ::setpgid(0, 0);
          // Nothing it leaves behind holds this test's own output open.
          ::dup2(ready[1], 1);
          ::dup2(ready[1], 2);
          ::execl("/bin/sh", "sh", "-c", c.command, static_cast<char*>(nullptr));
          ::_exit(127);
        }
        ::close(ready[1]);
        struct pollfd wait = {ready[0], POLLIN, 0};
        char word[6] = {};
        const bool said = ::poll(&wait, 1, 30000) == 1 && ::read(ready[0], word, 5) == 5;
        ::close(ready[0]);
        if (!said || std::string(word) != "ready") return "not ready within 30 s";
      }
      const DescendantsEnd end = EndDescendants(kReapGrace);
      if (end.Err) return "not ended: " + end.Err->Message();
      if (end.Reaped != c.wantReaped) return "reaped " + std::to_string(end.Reaped);
      errno = 0;
      if (::waitpid(-1, nullptr, WNOHANG) != -1 || errno != ECHILD) return "a child is left";
      return "";
    });
    EXPECT_EQ(report, "");
  }
}

TEST(EnvLimitsTest, ChildDiesWithThisProcess) {
  // A stand-in for the plug-in, killed by SIGKILL while its command sleeps.
  TempDir tmp;
  const std::string file = tmp.path() + "/pid";
  pid_t plugin = ::fork();
  ASSERT_GE(plugin, 0);
  if (plugin == 0) {
    SetCommandLimits(CommandLimits{600, kDefaultMaxOutputBytes});
    (void)GetEnv()->ExecuteBash("echo $$ > " + file + ".tmp; mv " + file + ".tmp " + file +
                                "; exec sleep 1000");
    ::_exit(0);
  }
  EXPECT_TRUE(GoneWithin([&] { return fs::exists(file); }));
  pid_t child = ReadPid(file);
  ASSERT_GT(child, 0);
  auto info = LiveProcess(child);
  ASSERT_TRUE(info.has_value());
  EXPECT_EQ(info->ppid, plugin);
  ::kill(plugin, SIGKILL);
  ::waitpid(plugin, nullptr, 0);
  EXPECT_TRUE(GoneWithin([&] { return !LiveProcess(child); }));
  KillIfAlive(child);
}

// A process that does not end is not waited for past the grace; once it has
// been killed it is reaped, its pidfd waking the wait or, without one, the
// periodic look.
TEST(EnvLimitsTest, ReapingWaitsNoLongerThanTheGrace) {
  for (bool withPidfd : {true, false}) {
    SCOPED_TRACE(withPidfd ? "pidfd" : "no pidfd");
    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      ::execlp("sleep", "sleep", "1000", static_cast<char*>(nullptr));
      ::_exit(127);
    }
    const int pidfd = withPidfd ? static_cast<int>(::syscall(SYS_pidfd_open, child, 0)) : -1;
    int status = 0;
    Error err = ReapWithin(child, pidfd, std::chrono::milliseconds(100), &status);
    ASSERT_NE(err, nullptr);
    EXPECT_NE(err->Message().find("has not ended 100 ms after"), std::string::npos)
        << err->Message();
    EXPECT_EQ(::kill(child, 0), 0) << "the process was reaped or killed";

    ::kill(child, SIGKILL);
    EXPECT_EQ(ReapWithin(child, pidfd, kReapGrace, &status), nullptr);
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
    EXPECT_EQ(::waitpid(child, nullptr, WNOHANG), -1) << "left unreaped";
    if (pidfd >= 0) ::close(pidfd);
  }
}

TEST(EnvLimitsTest, SettingIsNormalised) {
  struct Case {
    int64_t seconds;
    size_t maxOutput;
    int64_t wantSeconds;
    size_t wantMaxOutput;
  };
  const Case cases[] = {
      {3, 100, 3, 100},
      {1, 1, 1, 1},
      {0, 0, kDefaultCommandTimeoutSeconds, kDefaultMaxOutputBytes},
      {-5, 7, kDefaultCommandTimeoutSeconds, 7},
      {INT64_MAX, 7, kMaxCommandTimeoutSeconds, 7},
  };
  const CommandLimits previous = GetCommandLimits();
  for (const Case& c : cases) {
    SetCommandLimits(CommandLimits{c.seconds, c.maxOutput});
    EXPECT_EQ(GetCommandLimits().TimeoutSeconds, c.wantSeconds) << c.seconds;
    EXPECT_EQ(GetCommandLimits().MaxOutputBytes, c.wantMaxOutput) << c.maxOutput;
  }
  SetCommandLimits(previous);
}

TEST(EnvDirectoryCountTest, CountsEveryEntryOrZero) {
  TempDir tmp;
  ASSERT_FALSE(tmp.path().empty());
  tmp.Dir("a/sub");
  tmp.File("a/one");
  tmp.File("a/.hidden");
  tmp.Dir("empty");

  struct Case {
    std::string tmpl;
    std::vector<std::vector<std::string>> columns;
    std::string want;
  };
  const std::string root = tmp.path();
  const Case cases[] = {
      {root + "/a", {}, root + "/a 3\n"},
      {root + "/missing", {}, root + "/missing 0\n"},
      // without columns the template is a path, not a format
      {root + "/%s", {}, root + "/%s 0\n"},
      {root + "/%s",
       {{"a", "missing", "empty"}},
       root + "/a a 3\n" + root + "/missing missing 0\n" + root + "/empty empty 0\n"},
      {root + "/%s/%s",
       {{"a", "a"}, {"sub", "x"}},
       root + "/a/sub a sub 0\n" + root + "/a/x a x 0\n"},
  };
  for (const Case& c : cases) {
    auto [stream, err] = GetEnv()->GetDirectoryFileCount(c.tmpl, c.columns);
    EXPECT_EQ(err, nullptr);
    ASSERT_NE(stream, nullptr);
    EXPECT_EQ(ReadStream(*stream), c.want) << c.tmpl;
  }
}

TEST(EnvFileReaderTest, OpensOrReportsTheOpenError) {
  TempDir tmp;
  tmp.File("group", "sudo:x:27:alice\n");
  auto [stream, err] = GetEnv()->GetFileReader(tmp.path() + "/group");
  ASSERT_EQ(err, nullptr);
  EXPECT_EQ(ReadStream(*stream), "sudo:x:27:alice\n");
  EXPECT_EQ(stream->Close(), nullptr);

  auto [missing, missingErr] = GetEnv()->GetFileReader(tmp.path() + "/nope");
  EXPECT_EQ(missing, nullptr);
  auto* os = dynamic_cast<const common::exception::OsError*>(missingErr.get());
  ASSERT_NE(os, nullptr);
  EXPECT_EQ(os->Errno(), ENOENT);
  EXPECT_EQ(common::exception::CodeOf(missingErr), os->Message());
}

TEST(EnvExeDirTest, AbsoluteAndCleaned) {
  const std::vector<std::string> saved = common::runtime::util::CommandLine();
  std::string cwd = fs::current_path().string();
  struct Case {
    std::vector<std::string> args;
    std::string want;
  };
  const Case cases[] = {
      {{"/opt/kelvane/../bin/./plugin"}, "/opt/bin"},
      {{"bin/sub/../plugin"}, cwd + "/bin"},
      {{"plugin"}, cwd},
      {{}, cwd},
  };
  for (const Case& c : cases) {
    common::runtime::util::SetArgs(c.args);
    auto [dir, err] = GetEnv()->GetExeDir();
    EXPECT_EQ(err, nullptr);
    EXPECT_EQ(dir, c.want);
  }
  common::runtime::util::SetArgs(saved);
}

}  // namespace
}  // namespace common::env
