#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/exception/error.h"

namespace kvane::users {

using common::exception::Error;

// One login session of the host.
struct Session {
  std::string User;       // user name
  std::string Line;       // terminal line, such as pts/0 or tty1
  std::string Host;       // remote host
  int64_t StartTime = 0;  // seconds since the Unix epoch
  int32_t Pid = 0;        // the session's process; 0 when unknown
  friend bool operator==(const Session&, const Session&) = default;
};

// The largest utmp file read: about 170,000 records.
inline constexpr int64_t kMaxUtmpBytes = int64_t{64} << 20;

// The user-process entries (type 7) of utmp file contents in the C
// library's record layout, in file order. Texts end at their first zero
// byte or at the field's width; a trailing partial record is ignored.
std::vector<Session> ParseUtmp(std::string_view bytes);

// The sessions of the utmp file at path (read as kvane::util::OpenHostFile
// opens host files, capped at kMaxUtmpBytes), or no sessions and its error:
// the open failure (an OsError, so a missing file can be told apart), what
// is not a regular file, a file over the cap, or a read failure.
[[nodiscard]] std::pair<std::vector<Session>, Error> ReadUtmp(const std::string& path);

}  // namespace kvane::users
