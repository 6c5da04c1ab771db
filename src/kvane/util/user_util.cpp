#include "kvane/util/user_util.h"

#include <string_view>

#include "common/pluginUtils/transaction.h"
#include "common/runtime/logger/registry.h"

namespace kvane::util {

bool IsSudoMember(const common::procParser::Data& group, const std::string& user) {
  // An empty name is no user: an empty piece of the member list (a trailing
  // or doubled comma) must not make a nameless record an administrator.
  if (user.empty()) return false;
  auto it = group.Map.find("sudo");
  if (it == group.Map.end()) return false;
  const auto& fields = it->second.Values;
  if (fields.size() != 4) return false;
  std::string_view members = fields[3];
  if (members.empty()) return false;
  for (;;) {
    size_t comma = members.find(',');
    if (members.substr(0, comma) == user) return true;
    if (comma == std::string_view::npos) return false;
    members.remove_prefix(comma + 1);
  }
}

bool userUtilImpl::CheckIsAdmin(const std::string& user) {
  if (user.empty()) return false;
  auto [data, err] = fileUtil->GetData(kGroupFile, ":");
  if (err) {
    log->Error(common::pluginUtils::LogTransactionID(), "Unable to fetch Data",
               "Unable to find admin rights for user : %s. Reason : %+v", {user, err});
    return false;
  }
  if (!data) return false;
  return IsSudoMember(*data, user);
}

std::shared_ptr<UserUtil> GetUserUtil() {
  return std::make_shared<userUtilImpl>(GetFileUtil(), common::runtime::logger::Get());
}

}  // namespace kvane::util
