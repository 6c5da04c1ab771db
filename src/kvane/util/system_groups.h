#pragma once

#include <cstddef>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "common/env/env.h"
#include "common/runtime/logger/log.h"
#include "kvane/util/user_util.h"

namespace kvane::util {

// The most user names one check asks the user database about for their
// primary group. Each is one getent run; a host with more distinct logged-on
// names than this reports the rest by group membership alone.
inline constexpr size_t kMaxPrimaryGroupLookups = 32;

// Whether name may be handed to getent as a key: not empty, at most 256
// bytes, not starting with '-' (an option), not all digits (getent takes a
// number as a numeric id), and without blanks, control bytes, ':' or ','
// (which no group or user name of the databases holds).
bool IsLookupName(std::string_view name);

// One group of the system's group database.
struct GroupEntry {
  std::string Name;
  std::string Gid;
  std::vector<std::string> Members;  // the member list cut at ",", empty pieces dropped
};

// The entry of group name in the output of `getent group -- name`: the first
// line whose first field is name and that has exactly four fields.
std::optional<GroupEntry> ParseGroupEntry(std::string_view output, std::string_view name);

// The primary group id of user in the output of `getent passwd -- user`
// (seven fields, the first being user); empty when there is none.
std::string ParsePrimaryGid(std::string_view output, std::string_view user);

// The administrator check over the system's group database, as the name
// service switch configures it (files, SSSD, LDAP, ...): `getent group`
// once for each administrator group on the first check, run directly (no
// shell) through env, so bounded like every other command. A user is an
// administrator when named in one of the member lists, or, looked up with
// `getent passwd` at most once per name and for at most
// kMaxPrimaryGroupLookups names, when the primary group is one of the
// groups. A group the database does not know has no members; a failed look-up
// is logged once for each user name checked and never makes anybody an
// administrator.
class systemUserUtilImpl : public UserUtil {
 public:
  systemUserUtilImpl(std::shared_ptr<common::env::Env> env, common::runtime::logger::Log* log,
                     std::vector<std::string> adminGroups);
  bool CheckIsAdmin(const std::string& user) override;

 private:
  void load();
  // Whether user's primary group is an administrator group; failures are
  // kept in lookupErr.
  bool primaryGroupIsAdmin(const std::string& user, Error& lookupErr);
  void report(const std::string& user, const Error& err);

  std::shared_ptr<common::env::Env> env;
  common::runtime::logger::Log* log;
  std::vector<std::string> adminGroups;

  std::mutex mu;
  bool loaded = false;
  Error groupErr;  // the first failed group look-up
  std::unordered_set<std::string> admins;
  std::set<std::string> adminGids;
  std::map<std::string, bool> primaryChecked;  // user name -> primary group is one of them
  bool capReported = false;
  std::set<std::string> reported;  // names whose failed check is logged
};

}  // namespace kvane::util
