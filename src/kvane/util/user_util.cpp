/*
 * Decides whether a user is an administrator from a parsed group file. MemberList picks the member
 * field of a group's entry in the parsed data, and ForEachMember splits it at commas;
 * IsGroupMember and AdminMembers build on these. userUtilImpl loads the file once under its mutex
 * and keeps the members of all its configured groups. Each check is answered from that set, or,
 * after a failed read, with false and one log line per name. GetUserUtil hands out one shared
 * check for each set of groups, source and Env, for as long as some caller holds it.
 */
#include "kvane/util/user_util.h"

#include <string_view>

#include "common/pluginUtils/transaction.h"
#include "common/runtime/logger/registry.h"
#include "kvane/util/host_paths.h"
#include "kvane/util/system_groups.h"

namespace kvane::util {
namespace {

// Calls visit with each piece of a member list cut at ",", pieces untrimmed.
template <typename Visit>
void ForEachMember(std::string_view members, Visit visit) {
  // Example: "alice,,bob," visits "alice", "", "bob" and "". An empty list still visits one empty
  // piece, so callers must drop empty pieces themselves.
  for (;;) {
    size_t comma = members.find(',');
    visit(members.substr(0, comma));
    if (comma == std::string_view::npos) return;
    members.remove_prefix(comma + 1);
  }
}

// The member list of the last line of group name, or empty when the line is
// missing or does not have exactly four fields.
std::string_view MemberList(const common::procParser::Data& group, const std::string& name) {
  // Map holds one entry per group name; when sudo has two lines, the tests see the later line
  // answer.
  auto it = group.Map.find(name);
  if (it == group.Map.end()) return {};
  const auto& fields = it->second.Values;
  // A line whose fields shifted or grew, such as sudo::27:alice or sudo:x:27:alice:extra, yields
  // no members rather than the wrong field.
  if (fields.size() != 4) return {};
  return fields[3];
}

}  // namespace

bool IsGroupMember(const common::procParser::Data& group, const std::string& name,
                   const std::string& user) {
  // An empty name is no user: an empty piece of the member list (a trailing
  // or doubled comma) must not make a nameless record an administrator.
  if (user.empty()) return false;
  std::string_view members = MemberList(group, name);
  if (members.empty()) return false;
  bool found = false;
  // Pieces are compared byte for byte, untrimmed, so "alice, bob" names " bob" and not "bob".
  ForEachMember(members, [&](std::string_view piece) { found = found || piece == user; });
  return found;
}

std::unordered_set<std::string> AdminMembers(const common::procParser::Data& group,
                                             const std::vector<std::string>& groups) {
  std::unordered_set<std::string> members;
  for (const std::string& name : groups) {
    ForEachMember(MemberList(group, name), [&](std::string_view piece) {
      // Dropping empty pieces keeps the empty name out of the set, matching IsGroupMember's early
      // return.
      if (!piece.empty()) members.emplace(piece);
    });
  }
  return members;
}

void userUtilImpl::load() {
  // Set before the read so that a failed or empty read is never retried; every later check reuses
  // readErr or admins.
  loaded = true;
  auto [data, err] = fileUtil->GetData(groupFile, ":");
  if (err) {
    readErr = err;
    return;
  }
  // Null data without an error leaves admins empty, so every check answers false and nothing is
  // logged.
  if (data) admins = AdminMembers(*data, adminGroups);
}

bool userUtilImpl::CheckIsAdmin(const std::string& user) {
  // Returns before locking and loading: with no groups the file is never read, and an empty name
  // is never logged.
  if (user.empty() || adminGroups.empty()) return false;
  std::lock_guard<std::mutex> lock(mu);
  if (!loaded) load();
  if (readErr) {
    // insert tells whether the name is new, so each name is logged on its first failed check only;
    // alice, bob, alice gives two lines.
    if (reported.insert(user).second) {
      log->Error(common::pluginUtils::LogTransactionID(), "Unable to fetch Data",
                 "Unable to find admin rights for user : %s. Reason : %+v", {user, readErr});
    }
    return false;
  }
  return admins.count(user) > 0;
}

std::shared_ptr<UserUtil> GetUserUtil(const ::model::KvanePluginConfig& cfg,
                                      std::shared_ptr<common::env::Env> env) {
  static std::mutex mu;
  // A weak_ptr, so the cache keeps no check alive; once every holder drops it, the next call
  // builds a fresh one.
  static std::weak_ptr<UserUtil> shared;
  static std::vector<std::string> sharedGroups;
  static bool sharedFromSystem = false;
  static std::weak_ptr<common::env::Env> sharedEnv;
  std::lock_guard<std::mutex> lock(mu);
  // All three keys must match for reuse. An expired Env locks to null and differs from a live one,
  // so another Env gets its own check.
  if (auto current = shared.lock(); current && sharedGroups == cfg.AdminGroups &&
                                    sharedFromSystem == cfg.AdminGroupsFromSystem &&
                                    sharedEnv.lock() == env) {
    return current;
  }
  sharedGroups = cfg.AdminGroups;
  sharedFromSystem = cfg.AdminGroupsFromSystem;
  // Recorded before env is moved into the system check below, which would leave the parameter
  // empty.
  sharedEnv = env;
  std::shared_ptr<UserUtil> made;
  if (cfg.AdminGroupsFromSystem) {
    made = std::make_shared<systemUserUtilImpl>(std::move(env), common::runtime::logger::Get(),
                                                cfg.AdminGroups);
  } else {
    made = std::make_shared<userUtilImpl>(GetFileUtil(), common::runtime::logger::Get(),
                                          GroupFilePath(ProcessHostPaths()), cfg.AdminGroups);
  }
  shared = made;
  return made;
}

}  // namespace kvane::util
