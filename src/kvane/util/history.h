#pragma once

#include <string_view>

#include "common/exception/error.h"

namespace kvane::util {

// True for a line that the login-history command prints about its file
// rather than about an entry, so that neither its first word nor its date
// describes a login or a boot:
//   "wtmp begins Tue Mar  5 08:00:00 2024"   closing line (the first word
//   "wtmpdb begins Tue Mar  5 08:00:00 2024" names the history file or the
//                                             database, possibly as a path)
//   "wtmpdb has no entries"                  an empty database
// A closing line whose verb a message catalogue translated ("wtmp beginnt
// ...", "wtmp zaczyna się ...") is recognised by its shape: the file word,
// one or two words of letters and a whole C-library date that ends the line.
// An entry line never has that shape: its terminal and host columns are
// padded or hold digits, and its login time is followed by a logout time or
// a state such as "still running".
bool IsHistoryClosingLine(std::string_view line);

// True for an entry line of a boot or a shutdown: its terminal column, after
// the first word and its blanks, reads "system boot" or "system down". The
// first word is then no user, whatever it is: "reboot", "shutdown", or
// "soft-reboot" as the database-backed last writes a soft reboot or a boot
// recorded late.
bool IsBootOrShutdownLine(std::string_view line);

// True when the output of the history command ("last -w -25", newest entry
// first) shows, as its newest boot entry (terminal column "system boot"), a
// soft reboot that is still running:
//   "soft-reboot system boot  6.12.117+deb13-amd64 Thu Dec 17 06:17 - still running"
// The running system then began with a soft reboot on a kernel started
// earlier. A "reboot" entry (a boot of the kernel), a soft reboot that has
// ended (a boot or another soft reboot followed it) or no boot entry at all
// in the lines shown gives false.
bool NewestBootIsRunningSoftReboot(std::string_view output);

// True when the history command failed because it rejects the "-N" entry
// count ("last: invalid option -- '1'", as older releases of the
// database-backed last do). Those releases take the count as "-n N".
bool RejectsCountOption(const common::exception::Error& err);

}  // namespace kvane::util
