#pragma once

#include <string_view>

namespace kvane::util {

// True for the line that closes the output of the login-history command and
// tells when its file begins, such as "wtmp begins Tue May 20 00:00:00 2025"
// (the first word is the history file's name). It is not a history entry:
// neither its date nor its first word describes a boot or a login.
bool IsHistoryClosingLine(std::string_view line);

}  // namespace kvane::util
