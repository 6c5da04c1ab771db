#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kvane/util/host_file.h"

namespace kvane::users {

// logind records no terminal for an ssh login (its PAM tty is "ssh", which
// pam_systemd drops), yet the login has one: the pseudo-terminal that sshd
// opened for it, which the login's shell holds as its controlling terminal.
// utmp names that terminal ("pts/0"), and so does the history, so the same
// login gives the same terminal with or without utmp. It is found in the
// process table: the session's leader and its descendants, breadth first,
// the first one with a controlling terminal giving it.

// At most this many processes of one session are looked at (the leader
// counts), and none deeper than this below the leader: sshd's monitor, its
// unprivileged child, the shell.
inline constexpr size_t kMaxTerminalProcesses = 32;
inline constexpr size_t kMaxTerminalDepth = 3;
// The largest process file read for it (stat, cgroup, children).
inline constexpr int64_t kMaxProcFileBytes = 64 << 10;
// The most process files read for all sessions of one run together: an ssh
// login's terminal takes about six, so this serves thousands of logins
// while a host with tens of thousands of sessions, each with a deep tree,
// costs a fraction of a second rather than the run's whole deadline.
inline constexpr size_t kMaxTerminalFilesPerRun = 16384;

// What the look-up may still do in this run, shared by all its sessions:
// files up to a cap in all, and nothing once the run's deadline has passed
// or a stop has come (the reads are those of reading, by default the
// process's).
class TerminalBudget {
 public:
  explicit TerminalBudget(size_t files = kMaxTerminalFilesPerRun,
                          kvane::util::HostReading reading = kvane::util::ProcessHostReading());
  // The text of a process file; none when it cannot be read or the budget
  // is spent (then nothing is read).
  std::optional<std::string> Read(const std::string& path);
  // Why the look-up has stopped, "" while it may go on.
  const std::string& Stopped() const { return stopped_; }
  size_t FilesRead() const { return read_; }

 private:
  size_t left_;
  size_t read_ = 0;
  kvane::util::HostReading reading_;
  std::string stopped_;
};

// The controlling terminal's device number (field 7) from the text of
// /proc/<pid>/stat, 0 for none; nothing when the text is no stat line. The
// command name in parentheses may hold blanks and parentheses itself.
std::optional<uint32_t> ParseStatTerminal(std::string_view stat);

// The terminal line of a device number as /proc/<pid>/stat encodes it:
// "pts/N" for a pseudo-terminal, "ttyN" for a virtual console, "ttySN" for a
// serial line; empty for none and for any other device.
std::string TerminalLine(uint32_t device);

// Whether the text of /proc/<pid>/cgroup puts the process into logind's
// scope of the session id ("session-<id>.scope" as a path component, under
// any hierarchy). This ties a PID of a session record to that session: a
// PID seen from another PID namespace, or reused since, is not in it.
bool InSessionScope(std::string_view cgroup, std::string_view sessionId);

// The PIDs of /proc/<pid>/task/<pid>/children: decimal numbers separated
// by blanks; anything else ends the list.
std::vector<int32_t> ParseChildren(std::string_view text);

// The terminal line of the logind session id whose leader is leader, read
// from the process directory procDir ("/proc", or the host's /proc mounted
// elsewhere); empty when the leader is not that session's any more, when no
// process looked at has a terminal, when a file cannot be read, or once
// budget is spent.
std::string SessionTerminal(const std::string& procDir, const std::string& sessionId,
                            int32_t leader, TerminalBudget& budget);

}  // namespace kvane::users
