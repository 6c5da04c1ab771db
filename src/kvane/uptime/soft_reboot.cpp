#include "kvane/uptime/soft_reboot.h"

namespace kvane::uptime {

std::optional<int64_t> UptimeSinceSoftReboot(const Instant& boot, int64_t kernelUptime,
                                             const Instant& now, bool historyShowsSoftReboot) {
  if (kernelUptime < 0 || boot.sec > now.sec) return std::nullopt;
  // The uptime is cut to whole seconds, so the kernel started at most a
  // second before this.
  const int64_t kernelStart = now.sec - kernelUptime;
  const int64_t delay = boot.sec - kernelStart;
  if (delay <= 0) return std::nullopt;
  if (!historyShowsSoftReboot && delay <= kBootRecordDelaySeconds) return std::nullopt;
  return now.sec - boot.sec;
}

}  // namespace kvane::uptime
