// Module kvane::lastLoggedOn: the collector of the last logged-on user from
// the login history. Whether that user is logged on now is settled by the
// orchestrator (src/kvane) from the sessions of kvane::users.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "common/env/env.h"
#include "common/runtime/logger/log.h"
#include "kvane/model/collectors.h"
#include "kvane/util/user_util.h"
#include "model/config.h"

namespace kvane::lastLoggedOn {

using common::exception::Error;

inline constexpr const char* kLastCommand = "last -w -25";
// The same question for a history command that rejects the "-25" form.
inline constexpr const char* kLastCountCommand = "last -w -n 25";

// The user of the newest history entry that is not a reboot, from the
// output of "last -w -25": the first word of each line in turn ("reboot"
// in any letter case skipped), "" when no line names one. The lines about
// the history file itself ("wtmp begins <date>", "wtmpdb has no entries")
// and the entries of boots and shutdowns (terminal column "system boot" or
// "system down", such as "soft-reboot system boot ...") name no user.
std::string ParseLastUser(std::string_view output);

// The last logged-on user from the login history.
class DalImpl : public kvane::model::LastLoggedOnUserDal {
 public:
  DalImpl(std::shared_ptr<common::env::Env> environment, common::runtime::logger::Log* log,
          std::shared_ptr<kvane::util::UserUtil> userUtil)
      : environment(std::move(environment)), log(log), userUtil(std::move(userUtil)) {}

  // Always a new record and no error. The record's logon time is the zero
  // instant and its status empty; a failing history gives an empty name.
  // SoftRebootRunning tells whether the history's newest boot entry is a
  // soft reboot still running (false when the command failed).
  [[nodiscard]] std::pair<std::shared_ptr<resourceModel::kelvane::LastLoggedOnUser>, Error> Info()
      override;

 private:
  std::shared_ptr<common::env::Env> environment;
  common::runtime::logger::Log* log;
  std::shared_ptr<kvane::util::UserUtil> userUtil;
};

// The collector running its command through env (the orchestrator passes
// the one that starts it ahead), with the shared logger and the
// administrator check of cfg.
std::shared_ptr<kvane::model::LastLoggedOnUserDal> GetDal(
    const ::model::KvanePluginConfig& cfg,
    std::shared_ptr<common::env::Env> env = common::env::GetEnv());

}  // namespace kvane::lastLoggedOn
