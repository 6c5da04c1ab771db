#pragma once

#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <unordered_set>
#include <utility>
#include <vector>

#include "common/env/env.h"
#include "common/runtime/logger/log.h"
#include "kvane/util/file_util.h"
#include "model/config.h"

namespace kvane::util {

// The group file the administrator check reads on the host itself.
inline constexpr const char* kGroupFile = "/etc/group";

// Decides whether a user is an administrator of the host.
class UserUtil {
 public:
  virtual ~UserUtil() = default;
  // True only when user is, byte for byte, one of the members listed on the
  // last line of an administrator group in the group file, and that line has
  // exactly four non-empty fields. Nothing else counts: not the group id, not
  // a primary group, not the name root. Read failures are logged and give
  // false.
  virtual bool CheckIsAdmin(const std::string& user) = 0;
};

// The administrator check over one reading of the group file: the file is
// read on the first check that needs it and never again by this object, so
// a collection with thousands of sessions costs one read.
class userUtilImpl : public UserUtil {
 public:
  userUtilImpl(std::shared_ptr<FileUtil> fileUtil, common::runtime::logger::Log* log,
               std::string groupFile = kGroupFile,
               std::vector<std::string> adminGroups = ::model::KvanePluginConfig().AdminGroups)
      : fileUtil(std::move(fileUtil)),
        log(log),
        groupFile(std::move(groupFile)),
        adminGroups(std::move(adminGroups)) {}
  // A failed read is logged once for each user name checked, with the same
  // line as every other failed check of that name would give.
  bool CheckIsAdmin(const std::string& user) override;

 private:
  void load();

  std::shared_ptr<FileUtil> fileUtil;
  common::runtime::logger::Log* log;
  std::string groupFile;
  std::vector<std::string> adminGroups;

  std::mutex mu;
  bool loaded = false;
  Error readErr;
  std::unordered_set<std::string> admins;
  std::set<std::string> reported;  // names whose failed check is logged
};

// Whether user is named in the member list of the last line of group name
// in the parsed group file (the line must have exactly four fields).
bool IsGroupMember(const common::procParser::Data& group, const std::string& name,
                   const std::string& user);

// Every user named by IsGroupMember for at least one of groups.
std::unordered_set<std::string> AdminMembers(const common::procParser::Data& group,
                                             const std::vector<std::string>& groups);

// The check of the host with cfg's administrator groups: over the group file
// (under HOST_ETC when set), or over the system's group database when
// cfg.AdminGroupsFromSystem is set (systemUserUtilImpl, asking through env).
// Collectors alive at the same time with the same groups and env share one
// check, so the group file is read once per request.
std::shared_ptr<UserUtil> GetUserUtil(
    const ::model::KvanePluginConfig& cfg,
    std::shared_ptr<common::env::Env> env = common::env::GetEnv());

}  // namespace kvane::util
