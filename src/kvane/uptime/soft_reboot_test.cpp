#include "kvane/uptime/soft_reboot.h"

#include <gtest/gtest.h>

namespace kvane::uptime {
namespace {

constexpr int64_t kNow = 1765954800;  // 2025-12-17T07:00:00Z

TEST(UptimeSinceSoftRebootTest, Table) {
  struct Case {
    const char* name;
    int64_t bootOffset;  // boot time less the kernel's start, in seconds
    int64_t kernelUptime;
    bool history;  // the login history shows a soft reboot still running
    std::optional<int64_t> want;
  };
  const Case cases[] = {
      // Boots: the record lies about when the kernel started.
      {"RecordAtKernelStart", 0, 7200, false, std::nullopt},
      {"RecordCutToTheMinute", -59, 7200, false, std::nullopt},
      {"UserspaceStartAfterTheKernel", 100, 7200, false, std::nullopt},
      {"SlowEmulatedStart", 270, 7200, false, std::nullopt},
      {"AtTheMark", kBootRecordDelaySeconds, 7200, false, std::nullopt},
      // Soft reboots: the record is the soft reboot's, well after the kernel's start.
      {"JustPastTheMark", kBootRecordDelaySeconds + 1, 7200, false,
       7200 - kBootRecordDelaySeconds - 1},
      {"AnHourIn", 3600, 7200, false, 3600},
      {"RightNow", 7200, 7200, false, 0},
      // Soft reboots soon after the kernel's start, told by the login history.
      {"HistoryTwoMinutesIn", 120, 7200, true, 7080},
      {"HistoryOneSecondIn", 1, 7200, true, 7199},
      {"HistoryAnHourIn", 3600, 7200, true, 3600},
      // who -b's minute may fall before the kernel's start: never more than
      // the kernel's own uptime.
      {"HistoryRecordAtKernelStart", 0, 7200, true, std::nullopt},
      {"HistoryRecordCutBeforeKernelStart", -30, 7200, true, std::nullopt},
      // A boot record later than now describes no boot of this kernel.
      {"AfterNow", 7201, 7200, false, std::nullopt},
      {"HistoryAfterNow", 7201, 7200, true, std::nullopt},
      {"NegativeUptime", 3600, -1, false, std::nullopt},
      {"HistoryNegativeUptime", 3600, -1, true, std::nullopt},
  };
  for (const Case& c : cases) {
    const Instant now{kNow, 900000000, 0};
    const Instant boot{kNow - c.kernelUptime + c.bootOffset, 0, 0};
    EXPECT_EQ(UptimeSinceSoftReboot(boot, c.kernelUptime, now, c.history), c.want) << c.name;
  }
}

// Numbers read on a Debian 13 machine booted under qemu: the kernel started
// at 06:07:42 (btime 1797487662), who -b said 06:08, and the answer was
// assembled at 06:11:39 with 237 s of uptime. A boot, no soft reboot.
TEST(UptimeSinceSoftRebootTest, BootedDebian13) {
  const Instant now{1797487899, 760572854, 0};
  const Instant whoB{1797487680, 0, 0};  // 2026-12-17T06:08:00Z
  EXPECT_EQ(UptimeSinceSoftReboot(whoB, 237, now, false), std::nullopt);
}

// The same machine after systemctl soft-reboot: the kernel's start and
// btime unchanged, who -b 06:17, the history's soft-reboot record 06:17:54,
// the answer assembled at 06:19:32 with 705 s of the kernel's uptime. The
// uptime counts from who -b's minute: 152 s, 54 s more than since the
// history's record.
TEST(UptimeSinceSoftRebootTest, SoftRebootedDebian13) {
  const Instant now{1797488372, 162481385, 0};
  const Instant whoB{1797488220, 0, 0};  // 2026-12-17T06:17:00Z
  EXPECT_EQ(UptimeSinceSoftReboot(whoB, 705, now, false), 152);
  EXPECT_EQ(UptimeSinceSoftReboot(whoB, 705, now, true), 152);
}

// A boot record up to five minutes after the kernel's start is the boot's own
// (a slow start); past that it is a soft reboot's, whose uptime counts from
// it. Written in seconds, so a mark moved by a minute either way shows: a soft
// reboot 330 s in must not be taken for the boot.
TEST(UptimeSinceSoftRebootTest, TheMarkIsFiveMinutesAfterTheKernelsStart) {
  struct Case {
    int64_t bootOffset;
    std::optional<int64_t> want;
  } cases[] = {
      {239, std::nullopt}, {241, std::nullopt}, {299, std::nullopt}, {300, std::nullopt},
      {301, 6899},         {330, 6870},         {359, 6841},         {361, 6839},
  };
  const Instant now{kNow, 0, 0};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.bootOffset);
    const Instant boot{kNow - 7200 + c.bootOffset, 0, 0};
    EXPECT_EQ(UptimeSinceSoftReboot(boot, 7200, now, false), c.want);
  }
}

}  // namespace
}  // namespace kvane::uptime
