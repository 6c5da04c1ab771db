#pragma once

#include <optional>
#include <string_view>
#include <utility>

#include "common/exception/error.h"
#include "common/runtime/util/time.h"

namespace kvane::util {

using common::exception::Error;
using common::runtime::util::CivilTime;

// Wall-clock texts printed by the host's commands. Each parser accepts the
// whole text or nothing: trailing text, a field out of range or a day that
// its month does not have is an error. Hours take one or two digits; every
// other numeric field has a fixed width.

// "2024-03-05 08:12" (seconds are 0).
[[nodiscard]] std::pair<std::optional<CivilTime>, Error> ParseDateMinutes(std::string_view text);
// "2024-03-05 08:12:44".
[[nodiscard]] std::pair<std::optional<CivilTime>, Error> ParseDateSeconds(std::string_view text);
// "Tue Mar  5 08:12:44 2024" / "Tue Mar 15 08:12:44 2024": English weekday
// and month abbreviations in any letter case; a one-digit day may carry one
// more leading blank. The weekday is not checked against the date.
[[nodiscard]] std::pair<std::optional<CivilTime>, Error> ParseANSIC(std::string_view text);

}  // namespace kvane::util
