// Module kvane::bootup: the boot-time collector: "who -b", else the login
// history, else (with bootTimeFromKernel) the kernel's boot time
// (kernel_boot_time.h). The uptime is kvane::uptime's.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "common/env/env.h"
#include "common/runtime/logger/log.h"
#include "common/runtime/util/time.h"
#include "kvane/bootup/kernel_boot_time.h"
#include "kvane/model/collectors.h"
#include "model/config.h"

namespace kvane::bootup {

inline constexpr const char* kWhoCommand = "who -b";
inline constexpr const char* kLastCommand = "last reboot -1 -F";
// The same question for a history command that rejects the "-1" form.
inline constexpr const char* kLastCountCommand = "last reboot -n 1 -F";
// The leftmost text of this form in the history is taken as the boot date.
inline constexpr const char* kANSICDatePattern = R"([A-Za-z_]+ [A-Za-z_]+ +\d+ \d+:\d+:\d+ \d+)";

// The boot moment in UTC from the output of "who -b" ("system boot
// 2024-03-05 08:12", local time). Empty output: no time and no error.
BootTime ParseWhoBootTime(std::string_view output);

// The boot moment in UTC from the output of "last reboot -1 -F": the first
// ANSI C date ("Tue Mar  5 08:12:44 2024", local time) of a history line.
// The lines about the history file itself ("wtmp begins <date>", "wtmpdb
// has no entries") are no history: output holding nothing else gives no
// time and no error, like empty output.
BootTime ParseLastBootTime(std::string_view output);

// How far ahead of the clock a boot time may lie and still be taken: the
// clock may have been set back a little since the boot (a time server's
// first correction), but a boot never lies in the future.
inline constexpr int64_t kBootTimeSlackSeconds = 60;

// Whether the kernel's own boot record is the last source, where it is, and
// what opens it.
struct KernelSource {
  bool enabled = false;
  std::string statPath = "/proc/stat";
  std::shared_ptr<kvane::util::HostFiles> files = kvane::util::GetHostFiles();
};

// As this process is set up: the configuration's bootTimeFromKernel over the
// statistics file under the process's host paths.
KernelSource ConfiguredKernelSource(const ::model::KvanePluginConfig& cfg);

// When the host last started, from "who -b", else from the login history,
// else (when asked to) from the kernel's own record.
class DalImpl : public kvane::model::LastBootDal {
 public:
  DalImpl(
      std::shared_ptr<common::env::Env> environment, common::runtime::logger::Log* log,
      KernelSource kernel,
      std::shared_ptr<common::runtime::util::Clock> clock = common::runtime::util::SystemClock())
      : environment(std::move(environment)),
        log(log),
        kernel(std::move(kernel)),
        clock(std::move(clock)) {}

  // The status; or no status and the last source's error; or neither when
  // the commands found no boot record and the kernel is not asked. Errors of
  // the sources tried before the last are never reported. A boot time more
  // than kBootTimeSlackSeconds ahead of the clock is no boot time: a warning
  // names it and the next source is asked, as when a source finds none.
  [[nodiscard]] std::pair<std::shared_ptr<resourceModel::kelvane::StartupStatus>, Error> Info()
      override;

 private:
  BootTime getWhoBootTime();
  BootTime getLastBootTime();
  BootTime getKernelBootTime();
  [[nodiscard]] std::pair<std::string, Error> retrieveWhoBootTime();
  [[nodiscard]] std::pair<std::string, Error> retrieveLastBootTime();
  [[nodiscard]] std::pair<std::string, Error> execute(const char* command);
  // Empties boot, with a warning naming source, when it lies in the future.
  void dropFutureBoot(std::optional<Instant>& boot, const std::string& source);

  std::shared_ptr<common::env::Env> environment;
  common::runtime::logger::Log* log;
  KernelSource kernel;
  std::shared_ptr<common::runtime::util::Clock> clock;
};

// The collector running its commands through env (the orchestrator passes
// the one that starts them ahead), with the shared logger and the kernel
// source that cfg asks for.
std::shared_ptr<kvane::model::LastBootDal> GetDal(
    const ::model::KvanePluginConfig& cfg,
    std::shared_ptr<common::env::Env> env = common::env::GetEnv());

}  // namespace kvane::bootup
