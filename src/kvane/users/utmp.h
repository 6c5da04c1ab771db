#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/exception/error.h"

namespace kvane::users {

using common::exception::Error;

// One login session of the utmp file.
struct Session {
  std::string User;       // user name
  std::string Line;       // terminal line, such as pts/0 or tty1
  std::string Host;       // remote host
  int64_t StartTime = 0;  // seconds since the Unix epoch
  friend bool operator==(const Session&, const Session&) = default;
};

// The user-process entries (type 7) of utmp file contents in the C
// library's record layout, in file order. Texts end at their first zero
// byte or at the field's width; a trailing partial record is ignored.
std::vector<Session> ParseUtmp(std::string_view bytes);

// "$HOST_VAR/run/utmp", or "/var/run/utmp" when HOST_VAR is unset or empty.
std::string UtmpPath();

// The sessions of the utmp file at path; the open or read failure otherwise.
std::pair<std::vector<Session>, Error> ReadUtmp(const std::string& path);

// The sessions of the host's utmp file.
std::pair<std::vector<Session>, Error> getLoggedonUsers();

}  // namespace kvane::users
