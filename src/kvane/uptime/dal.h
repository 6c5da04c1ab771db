// Module kvane::uptime: the uptime collector ("cat /proc/uptime", else
// "uptime -s") and the uptime counted from a soft reboot (soft_reboot.h).
// The boot time itself is kvane::bootup's.
#pragma once

#include <cstdint>
#include <memory>
#include <string_view>
#include <utility>

#include "common/env/env.h"
#include "common/runtime/logger/log.h"
#include "common/runtime/util/time.h"
#include "kvane/model/collectors.h"
#include "model/config.h"

namespace kvane::uptime {

using common::exception::Error;
using common::runtime::util::Instant;

inline constexpr const char* kProcCommand = "cat /proc/uptime";
inline constexpr const char* kUptimeCommand = "uptime -s";

// Whole seconds from the text of /proc/uptime ("35.47 120.02"): the first
// of exactly two blank-separated numbers, truncated toward zero. -1 and an
// error otherwise.
[[nodiscard]] std::pair<int64_t, Error> parseUptimeFromProc(std::string_view text);

// Whole seconds from the boot moment that "uptime -s" prints in the host's
// local time ("2024-03-05 08:12:44") up to now, truncated toward zero. -1
// and an error when the text is no such moment. A moment after now gives a
// negative number, which the caller treats as a failure.
[[nodiscard]] std::pair<int64_t, Error> parseUptimeFromUptimeCmd(std::string_view text,
                                                                 const Instant& now);

// The uptime collection: created now (UTC), holding only the uptime.
std::shared_ptr<resourceModel::kelvane::KelvaneCollection> uptimeInfo(int64_t seconds,
                                                                      const Instant& now);

// How long the host has been running, from /proc/uptime or else "uptime -s".
class DalImpl : public kvane::model::Uptime {
 public:
  DalImpl(
      std::shared_ptr<common::env::Env> environment, common::runtime::logger::Log* log,
      std::shared_ptr<common::runtime::util::Clock> clock = common::runtime::util::SystemClock())
      : environment(std::move(environment)), log(log), clock(std::move(clock)) {}

  // The collection, or no collection and "failed to collect uptime, error :
  // %+v" with the fallback's error. A /proc failure is logged, never returned.
  [[nodiscard]] std::pair<std::shared_ptr<resourceModel::kelvane::KelvaneCollection>, Error> Info()
      override;

 private:
  [[nodiscard]] std::pair<int64_t, Error> getUptimeFromProc();
  [[nodiscard]] std::pair<int64_t, Error> getUptimeFromUptimeCmd();

  std::shared_ptr<common::env::Env> environment;
  common::runtime::logger::Log* log;
  std::shared_ptr<common::runtime::util::Clock> clock;
};

// The collector running its commands through env (the orchestrator passes
// the one that starts them ahead), with the shared logger. No member of cfg
// concerns it yet.
std::shared_ptr<kvane::model::Uptime> GetDal(
    const ::model::KvanePluginConfig& cfg,
    std::shared_ptr<common::env::Env> env = common::env::GetEnv());

}  // namespace kvane::uptime
