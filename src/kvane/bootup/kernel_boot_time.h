#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "common/exception/error.h"
#include "common/runtime/util/time.h"
#include "kvane/util/host_file.h"

namespace kvane::bootup {

using common::exception::Error;
using common::runtime::util::Instant;
// A boot moment in UTC, or none; an error when a source failed.
using BootTime = std::pair<std::optional<Instant>, Error>;

// At most this much of the kernel's statistics file is read. Its "btime"
// line follows one line per processor and the interrupt counters, a few
// hundred kilobytes on the largest hosts.
inline constexpr size_t kKernelStatCap = size_t{1} << 20;

// The boot moment from the text of the kernel's statistics file: the first
// line whose key is "btime", which must read "btime <seconds since the
// epoch>" exactly, with a value from 1 up to the end of year 9999. With
// truncated set the text is a prefix of the file and its unfinished last
// line is not looked at. No such line, or a malformed one, is an error.
BootTime ParseKernelBootTime(std::string_view stat, bool truncated);

// Reads at most kKernelStatCap bytes of the file at path (kvane::util::KernelStatPath)
// through files and parses them; errors name the path.
BootTime ReadKernelBootTime(kvane::util::HostFiles& files, const std::string& path);

}  // namespace kvane::bootup
