#include "common/env/descendants.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "common/io/fd.h"
#include "common/runtime/util/format.h"

namespace common::env {
namespace {

using Clock = std::chrono::steady_clock;

// A pid list or a stat line is far below this; a longer one is cut there,
// and the next round finds what it left out.
constexpr size_t kReadCap = size_t{1} << 20;

// The text of a file of /proc; empty when it cannot be read.
std::string ReadProc(const std::string& path) {
  common::io::Fd file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  std::string text;
  if (file.get() >= 0) (void)common::io::ReadFile(file.get(), kReadCap, text, path);
  return text;
}

// The numeric entries of a /proc directory.
std::vector<pid_t> NumericEntries(const char* path) {
  std::vector<pid_t> ids;
  DIR* dir = ::opendir(path);
  if (dir == nullptr) return ids;
  while (const struct dirent* entry = ::readdir(dir)) {
    char* end = nullptr;
    const long id = std::strtol(entry->d_name, &end, 10);
    if (id > 0 && *end == '\0') ids.push_back(static_cast<pid_t>(id));
  }
  ::closedir(dir);
  return ids;
}

void AppendPids(const std::string& text, std::vector<pid_t>& out) {
  const char* p = text.c_str();
  for (;;) {
    char* end = nullptr;
    const long id = std::strtol(p, &end, 10);
    if (end == p) return;
    if (id > 0) out.push_back(static_cast<pid_t>(id));
    p = end;
  }
}

// The children of this process, living or ended: each thread's children
// list (a child belongs to the thread that made it; an orphan to any thread
// the kernel picks). A kernel without those lists has every process's parent
// looked up instead.
std::vector<pid_t> Children() {
  std::vector<pid_t> children;
  bool listed = false;
  for (pid_t tid : NumericEntries("/proc/self/task")) {
    const std::string path = "/proc/self/task/" + std::to_string(tid) + "/children";
    if (::access(path.c_str(), R_OK) != 0) continue;
    listed = true;
    AppendPids(ReadProc(path), children);
  }
  if (listed) return children;
  const pid_t self = ::getpid();
  for (pid_t pid : NumericEntries("/proc")) {
    const std::string stat = ReadProc("/proc/" + std::to_string(pid) + "/stat");
    // The name in parentheses may hold anything; the state and parent
    // follow its last closing parenthesis.
    const size_t close = stat.rfind(')');
    if (close == std::string::npos || close + 4 >= stat.size()) continue;
    if (std::atoi(stat.c_str() + close + 4) == self) children.push_back(pid);
  }
  return children;
}

// Reaps every child that has ended; the count is added to reaped. False once
// no child is left at all.
bool ReapEnded(int& reaped, Error& err) {
  for (;;) {
    int status = 0;
    const pid_t got = ::waitpid(-1, &status, WNOHANG);
    if (got > 0) {
      ++reaped;
      continue;
    }
    if (got == 0) return true;
    if (errno == EINTR) continue;
    if (errno != ECHILD) err = common::exception::MakeOsError("wait", "", errno);
    return false;
  }
}

}  // namespace

Error AdoptOrphans() {
  if (::prctl(PR_SET_CHILD_SUBREAPER, 1UL, 0UL, 0UL, 0UL) != 0) {
    return common::exception::MakeOsError("prctl", "PR_SET_CHILD_SUBREAPER", errno);
  }
  return nullptr;
}

DescendantsEnd EndDescendants(std::chrono::milliseconds grace) {
  DescendantsEnd end;
  const Clock::time_point deadline = Clock::now() + grace;
  // Sleeps between rounds grow from 1 ms to 20 ms: a killed process is
  // usually gone within the first, one held in the kernel is not looked at
  // more often than needed.
  std::chrono::milliseconds pause(1);
  while (ReapEnded(end.Reaped, end.Err)) {
    // A child not reaped yet keeps its pid, and as a group leader its
    // group's id, so neither kill can reach an unrelated process. Its
    // group goes with it: one round ends a whole escaped session's job
    // rather than one process of it per round.
    for (pid_t child : Children()) {
      if (::getpgid(child) == child) ::kill(-child, SIGKILL);
      ::kill(child, SIGKILL);
    }
    const auto left = deadline - Clock::now();
    if (left <= Clock::duration::zero()) {
      end.Err =
          common::runtime::util::Errorf("descendants still running %d ms after they were killed",
                                        {static_cast<long long>(grace.count())});
      return end;
    }
    std::this_thread::sleep_for(std::min<Clock::duration>(pause, left));
    pause = std::min(pause * 2, std::chrono::milliseconds(20));
  }
  return end;
}

}  // namespace common::env
