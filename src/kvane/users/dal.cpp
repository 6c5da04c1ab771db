#include "kvane/users/dal.h"

#include "common/runtime/logger/registry.h"
#include "common/runtime/util/time.h"
#include "kvane/users/sessions.h"

namespace kvane::users {

std::pair<std::vector<resourceModel::kelvane::LoggedOnUser>, Error> DalImpl::Info() {
  auto [sessions, err] = loggedOnUsersInfoFunc();
  if (err || sessions.empty()) return {{}, err};
  std::vector<resourceModel::kelvane::LoggedOnUser> users;
  users.reserve(sessions.size());
  for (const Session& s : sessions) {
    resourceModel::kelvane::LoggedOnUser user;
    user.Username = s.User;
    user.SessionID = s.Line;
    user.Status = "Active";
    user.IsAdmin = userUtil->CheckIsAdmin(s.User);
    user.LogonTime = common::runtime::util::FromUnix(s.StartTime);
    users.push_back(std::move(user));
  }
  return {std::move(users), nullptr};
}

std::shared_ptr<kvane::model::LoggedOnUsersDal> GetDal(const ::model::KvanePluginConfig& cfg,
                                                       std::shared_ptr<common::env::Env> env) {
  SessionSource source{kvane::util::ProcessHostPaths(), cfg.SkipStaleSessions};
  auto* log = common::runtime::logger::Get();
  return std::make_shared<DalImpl>(kvane::util::GetFileUtil(),
                                   kvane::util::GetUserUtil(cfg, std::move(env)), log,
                                   [source, log] { return ReadSessions(source, log); });
}

}  // namespace kvane::users
