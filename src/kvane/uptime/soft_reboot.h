#pragma once

#include <cstdint>
#include <optional>

#include "common/runtime/util/time.h"

namespace kvane::uptime {

using common::runtime::util::Instant;

// How long after the kernel's start a boot record may be written and still
// belong to the kernel's own boot: the init system records the boot once it
// runs, seconds to a minute or two in (more on a slow or emulated machine).
// wtmpdb draws its line between a boot and a soft reboot at the same mark.
inline constexpr int64_t kBootRecordDelaySeconds = int64_t{5} * 60;

// A soft reboot (systemctl soft-reboot) restarts the whole of userspace on
// the running kernel: the boot records (who -b, the login history) then
// give the soft reboot's time, while the kernel's uptime goes on counting
// from its own start. The boot time and the uptime of one answer describe
// one boot, and a soft reboot counts as one, as the boot records say.
//
// The whole seconds from boot to now when boot is not after now and either
// lies more than kBootRecordDelaySeconds after the kernel's start (now less
// kernelUptime), or lies after the kernel's start at all while the login
// history says the running system began with a soft reboot
// (historyShowsSoftReboot: a soft reboot soon after the kernel's start). None
// otherwise, so that a normal boot keeps the kernel's uptime exactly; nor is
// a boot record at or before the kernel's start (who -b cuts to the minute)
// ever allowed to make the uptime longer than the kernel's.
std::optional<int64_t> UptimeSinceSoftReboot(const Instant& boot, int64_t kernelUptime,
                                             const Instant& now, bool historyShowsSoftReboot);

}  // namespace kvane::uptime
