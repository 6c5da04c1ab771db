#include "kvane/util/system_groups.h"

#include <utility>

#include "common/io/stream.h"
#include "common/pluginUtils/transaction.h"
#include "common/runtime/util/format.h"

namespace kvane::util {
namespace {

namespace util = common::runtime::util;

constexpr size_t kMaxLookupNameBytes = 256;

// getent's status for "a key was not found": not a failure, the key is just
// not in the database.
bool IsNotFound(const Error& err) { return err && err->Message() == "exit status 2"; }

// The fields of line cut at ':', empty ones kept.
std::vector<std::string_view> Fields(std::string_view line) {
  std::vector<std::string_view> fields;
  for (;;) {
    size_t colon = line.find(':');
    fields.push_back(line.substr(0, colon));
    if (colon == std::string_view::npos) return fields;
    line.remove_prefix(colon + 1);
  }
}

// Calls visit with each line of text, without its line end, until visit
// returns true.
template <typename Visit>
void ForEachLine(std::string_view text, Visit visit) {
  while (!text.empty()) {
    size_t end = text.find('\n');
    if (visit(text.substr(0, end))) return;
    if (end == std::string_view::npos) return;
    text.remove_prefix(end + 1);
  }
}

// Runs `getent DATABASE -- key`: its output, or no output and no error when
// the database has no such key.
std::pair<std::string, Error> Getent(common::env::Env& env, const char* database,
                                     const std::string& key) {
  auto [stream, err] = env.GetCommandReader("getent", {database, "--", key});
  if (IsNotFound(err)) return {"", nullptr};
  if (err) return {"", util::Errorf("getent %s %s: %v", {database, key, err})};
  std::string out;
  if (stream) {
    Error readErr = common::io::ReadAll(*stream, out);
    (void)stream->Close();
    if (readErr) return {"", util::Errorf("getent %s %s: %v", {database, key, readErr})};
  }
  return {std::move(out), nullptr};
}

}  // namespace

bool IsLookupName(std::string_view name) {
  if (name.empty() || name.size() > kMaxLookupNameBytes || name.front() == '-') return false;
  bool digitsOnly = true;
  for (unsigned char c : name) {
    if (c <= ' ' || c == 0x7f || c == ':' || c == ',') return false;
    digitsOnly = digitsOnly && c >= '0' && c <= '9';
  }
  return !digitsOnly;
}

std::optional<GroupEntry> ParseGroupEntry(std::string_view output, std::string_view name) {
  std::optional<GroupEntry> entry;
  ForEachLine(output, [&](std::string_view line) {
    std::vector<std::string_view> fields = Fields(line);
    if (fields.size() != 4 || fields[0] != name) return false;
    entry.emplace();
    entry->Name = std::string(fields[0]);
    entry->Gid = std::string(fields[2]);
    std::string_view members = fields[3];
    for (;;) {
      size_t comma = members.find(',');
      std::string_view piece = members.substr(0, comma);
      if (!piece.empty()) entry->Members.emplace_back(piece);
      if (comma == std::string_view::npos) break;
      members.remove_prefix(comma + 1);
    }
    return true;
  });
  return entry;
}

std::string ParsePrimaryGid(std::string_view output, std::string_view user) {
  std::string gid;
  ForEachLine(output, [&](std::string_view line) {
    std::vector<std::string_view> fields = Fields(line);
    if (fields.size() != 7 || fields[0] != user) return false;
    gid = std::string(fields[3]);
    return true;
  });
  return gid;
}

systemUserUtilImpl::systemUserUtilImpl(std::shared_ptr<common::env::Env> env,
                                       common::runtime::logger::Log* log,
                                       std::vector<std::string> adminGroups)
    : env(std::move(env)), log(log), adminGroups(std::move(adminGroups)) {}

void systemUserUtilImpl::load() {
  loaded = true;
  for (const std::string& name : adminGroups) {
    if (!IsLookupName(name)) {
      // Never handed to getent: a leading '-' would be an option, digits an id.
      log->Error(common::pluginUtils::LogTransactionID(), "Unable to fetch Data",
                 "administrator group \"%s\" is not a group name; it is not looked up", {name});
      continue;
    }
    auto [out, err] = Getent(*env, "group", name);
    if (err) {
      if (!groupErr) groupErr = err;
      continue;
    }
    std::optional<GroupEntry> entry = ParseGroupEntry(out, name);
    if (!entry) continue;
    for (std::string& member : entry->Members) admins.insert(std::move(member));
    if (!entry->Gid.empty()) adminGids.insert(entry->Gid);
  }
}

bool systemUserUtilImpl::primaryGroupIsAdmin(const std::string& user, Error& lookupErr) {
  if (adminGids.empty() || !IsLookupName(user)) return false;
  if (auto it = primaryChecked.find(user); it != primaryChecked.end()) return it->second;
  if (primaryChecked.size() >= kMaxPrimaryGroupLookups) {
    if (!capReported) {
      capReported = true;
      log->Info(common::pluginUtils::LogTransactionID(),
                "primary groups are looked up for %d user names at most; %s and later names "
                "count as administrators by group membership only",
                {static_cast<long long>(kMaxPrimaryGroupLookups), user});
    }
    return false;
  }
  auto [out, err] = Getent(*env, "passwd", user);
  if (err) {
    // Not tried again within the run; the failure is reported for this name
    // once, as a failed group look-up is.
    lookupErr = err;
    primaryChecked.emplace(user, false);
    return false;
  }
  bool admin = adminGids.count(ParsePrimaryGid(out, user)) > 0;
  primaryChecked.emplace(user, admin);
  return admin;
}

void systemUserUtilImpl::report(const std::string& user, const Error& err) {
  if (!reported.insert(user).second) return;
  log->Error(common::pluginUtils::LogTransactionID(), "Unable to fetch Data",
             "Unable to find admin rights for user : %s. Reason : %+v", {user, err});
}

bool systemUserUtilImpl::CheckIsAdmin(const std::string& user) {
  if (user.empty() || adminGroups.empty()) return false;
  std::lock_guard<std::mutex> lock(mu);
  if (!loaded) load();
  if (admins.count(user)) return true;
  Error lookupErr;
  if (primaryGroupIsAdmin(user, lookupErr)) return true;
  // A failed group look-up is the first reason: it leaves the members
  // unknown whatever the user database says.
  if (groupErr) {
    report(user, groupErr);
  } else if (lookupErr) {
    report(user, lookupErr);
  }
  return false;
}

}  // namespace kvane::util
