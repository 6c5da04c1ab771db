// Module kvane::users: the collector of the users logged on now, from utmp
// or the logind records (an ssh login's terminal from its processes), each
// with its administrator flag. The check itself is kvane::util's.
#pragma once

#include <functional>
#include <memory>
#include <utility>
#include <vector>

#include "common/env/env.h"
#include "common/runtime/logger/log.h"
#include "kvane/model/collectors.h"
#include "kvane/users/utmp.h"
#include "kvane/util/file_util.h"
#include "kvane/util/user_util.h"
#include "model/config.h"

namespace kvane::users {

// The source of the host's login sessions.
using getLoggedOnUsersFunc = std::function<std::pair<std::vector<Session>, Error>()>;

// The users logged on now, one record per session, each with its
// administrator flag.
class DalImpl : public kvane::model::LoggedOnUsersDal {
 public:
  DalImpl(std::shared_ptr<kvane::util::FileUtil> fileUtil,
          std::shared_ptr<kvane::util::UserUtil> userUtil, common::runtime::logger::Log* log,
          getLoggedOnUsersFunc loggedOnUsersInfoFunc)
      : fileUtil(std::move(fileUtil)),
        userUtil(std::move(userUtil)),
        log(log),
        loggedOnUsersInfoFunc(std::move(loggedOnUsersInfoFunc)) {}

  // The sessions in the order received, or no list and the session source's
  // error, or no list and no error when nobody is logged on.
  [[nodiscard]] std::pair<std::vector<resourceModel::kelvane::LoggedOnUser>, Error> Info() override;

 private:
  std::shared_ptr<kvane::util::FileUtil> fileUtil;
  std::shared_ptr<kvane::util::UserUtil> userUtil;
  // Held for whoever owns the collector; Info itself logs nothing (the
  // session source logs through its own reference).
  [[maybe_unused]] common::runtime::logger::Log* log;
  getLoggedOnUsersFunc loggedOnUsersInfoFunc;
};

// The collector over the host's sessions (ReadSessions with the process's
// host paths and cfg's skipStaleSessions), the shared administrator check of
// cfg (asking the system's group database through env when cfg says so) and
// the shared logger.
std::shared_ptr<kvane::model::LoggedOnUsersDal> GetDal(
    const ::model::KvanePluginConfig& cfg,
    std::shared_ptr<common::env::Env> env = common::env::GetEnv());

}  // namespace kvane::users
