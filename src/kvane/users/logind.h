#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/runtime/logger/log.h"
#include "kvane/users/session_terminal.h"
#include "kvane/users/utmp.h"
#include "kvane/util/host_file.h"

namespace kvane::users {

// The members of one of systemd-logind's session records (one file per
// session, KEY=VALUE lines) that a login session is made of.
struct LogindRecord {
  std::string User{};                  // USER
  std::string Tty{};                   // TTY
  std::string RemoteHost{};            // REMOTE_HOST
  std::string Class{};                 // CLASS: user, greeter, lock-screen, background, ...
  std::string State{};                 // STATE: online, active or closing
  std::optional<uint64_t> Realtime{};  // REALTIME: microseconds since the Unix epoch
  int32_t Leader = 0;                  // LEADER: the session's leading process
  std::string Type{};                  // TYPE: tty, x11, wayland, mir, unspecified
  friend bool operator==(const LogindRecord&, const LogindRecord&) = default;
};

// The largest record file read; logind writes well under a kilobyte.
inline constexpr size_t kMaxLogindRecordBytes = 64 << 10;
// The most record files read from the directory in one collection.
inline constexpr size_t kMaxLogindSessions = 16384;

// The record in text. Lines are trimmed; empty lines, comments ("#" or ";"
// first) and lines without "=" are skipped; a later line with the same key
// wins. A backslash takes the next character literally (an escaped blank at
// the end of a value is kept, other blank ends are trimmed). REALTIME and LEADER
// that are not plain decimal numbers in range count as absent.
LogindRecord ParseLogindRecord(std::string_view text);

// Whether logind's session class is that of a login: "user", "user-early"
// (root's and system users' logins), "user-incomplete", "user-light" and
// "user-early-light"; not "greeter", "lock-screen", "background", "manager",
// "manager-early" or any other.
bool IsLoginClass(std::string_view sessionClass);

// The session of a record when it is a live login of a user: a login class,
// state not "closing", a user name. The line is the TTY without a leading
// "/dev/"; the start time is REALTIME in whole seconds, 0 when absent or
// past the year 9999.
std::optional<Session> LogindSession(const LogindRecord& record);

// Whether a directory entry names a session record: 1 to 64 letters and
// digits (logind's FIFOs "<id>.ref" and its temporary files do not).
bool IsLogindSessionId(std::string_view name);

// The sessions recorded in dir, ordered by start time, then by session id
// (shorter first, then by text, so numeric ids go in number order). A
// missing or unreadable directory is an OsError from "open". A record that
// cannot be read (not a regular file, a link, over kMaxLogindRecordBytes) is
// skipped and logged; so are the records beyond kMaxLogindSessions.
// A terminal login (TYPE tty) whose record names no terminal, as an ssh
// login's does not, gets the line SessionTerminal finds under procDir (the
// host's /proc), reading no more than maxTerminalFiles process files for
// all sessions together; past that, or past the run's deadline, later
// sessions keep none and one line is logged. With procDir empty none is
// looked for. Files are read as reading says; one that the run's end cut
// short ends the listing with its error.
[[nodiscard]] std::pair<std::vector<Session>, Error> ReadLogindSessions(
    const std::string& dir, const std::string& procDir, common::runtime::logger::Log* log,
    size_t maxTerminalFiles = kMaxTerminalFilesPerRun,
    const kvane::util::HostReading& reading = kvane::util::ProcessHostReading());

}  // namespace kvane::users
