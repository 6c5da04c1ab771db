#include "kvane/uptime/soft_reboot.h"

namespace kvane::uptime {

std::optional<int64_t> UptimeSinceSoftReboot(const Instant& boot, int64_t kernelUptime,
                                             const Instant& now) {
  if (kernelUptime < 0 || boot.sec > now.sec) return std::nullopt;
  // The uptime is cut to whole seconds, so the kernel started at most a
  // second before this.
  const int64_t kernelStart = now.sec - kernelUptime;
  if (boot.sec - kernelStart <= kBootRecordDelaySeconds) return std::nullopt;
  return now.sec - boot.sec;
}

}  // namespace kvane::uptime
