#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "common/env/env.h"
#include "common/runtime/logger/log.h"
#include "common/runtime/util/time.h"
#include "kvane/model/collectors.h"

namespace kvane::bootup {

using common::exception::Error;
using common::runtime::util::Instant;
using BootTime = std::pair<std::optional<Instant>, Error>;

inline constexpr const char* kWhoCommand = "who -b";
inline constexpr const char* kLastCommand = "last reboot -1 -F";
// The leftmost text of this form in the history is taken as the boot date.
inline constexpr const char* kANSICDatePattern = R"([A-Za-z_]+ [A-Za-z_]+ +\d+ \d+:\d+:\d+ \d+)";

// The boot moment in UTC from the output of "who -b" ("system boot
// 2024-03-05 08:12", local time). Empty output: no time and no error.
BootTime ParseWhoBootTime(std::string_view output);

// The boot moment in UTC from the output of "last reboot -1 -F": the first
// ANSI C date ("Tue Mar  5 08:12:44 2024", local time) of a history line.
// The closing line that tells when the history file begins is no history:
// output holding nothing else gives no time and no error, like empty output.
BootTime ParseLastBootTime(std::string_view output);

// When the host last started, from "who -b" or else from the login history.
class DalImpl : public kvane::model::LastBootDal {
 public:
  DalImpl(std::shared_ptr<common::env::Env> enviornment, common::runtime::logger::Log* log)
      : enviornment(std::move(enviornment)), log(log) {}

  // The status; or no status and the history path's error; or neither when
  // both paths found no boot record. A "who -b" failure is never reported.
  std::pair<std::shared_ptr<resourceModel::kelvane::StartupStatus>, Error> Info() override;

 private:
  BootTime getWhoBootTime();
  BootTime getLastBootTime();
  std::pair<std::string, Error> retrieveWhoBootTime();
  std::pair<std::string, Error> retrieveLastBootTime();

  std::shared_ptr<common::env::Env> enviornment;
  common::runtime::logger::Log* log;
};

// The collector with the host's real command environment and the shared logger.
std::shared_ptr<kvane::model::LastBootDal> GetDal();

}  // namespace kvane::bootup
