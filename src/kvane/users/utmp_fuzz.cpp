// utmp file contents through the record reader, the logged-on-users
// collector, the completion of the last logged-on user and the JSON forms of
// the collection (response body and hashed text). Any bytes a utmp entry may
// hold must come out as valid JSON.

#include <utmp.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "common/runtime/logger/logger.h"
#include "common/runtime/logger/testing.h"
#include "kvane/kvane.h"
#include "kvane/users/dal.h"
#include "kvane/users/utmp.h"
#include "kvane/util/testing.h"
#include "resourceModel/kelvane/json.h"

namespace {

namespace rm = resourceModel::kelvane;

[[noreturn]] void Violation(const char* what, std::string_view detail) {
  std::fprintf(stderr, "utmp: %s: [%.*s]\n", what, static_cast<int>(detail.size()), detail.data());
  std::abort();
}

void CheckJSON(const std::string& text) {
  if (!nlohmann::json::accept(text)) Violation("collection JSON does not parse", text);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view bytes(reinterpret_cast<const char*>(data), size);
  auto sessions = kvane::users::ParseUtmp(bytes);
  if (sessions.size() > size / sizeof(struct utmp)) Violation("more sessions than records", "");
  for (const auto& s : sessions) {
    if (s.User.size() > UT_NAMESIZE || s.Line.size() > UT_LINESIZE || s.Host.size() > UT_HOSTSIZE) {
      Violation("text longer than its field", s.User);
    }
    if (s.User.find('\0') != std::string::npos || s.Line.find('\0') != std::string::npos) {
      Violation("text runs past its zero byte", s.User);
    }
  }

  // Administrators are the users whose name starts with 'a'; no group file.
  auto admins = std::make_shared<kvane::util::testing::FakeUserUtil>(
      [](const std::string& user) { return !user.empty() && user.front() == 'a'; });
  kvane::users::DalImpl collector(nullptr, admins,
                                  common::runtime::logger::testing::DiscardLogger(),
                                  [&sessions] { return std::make_pair(sessions, nullptr); });
  auto [users, err] = collector.Info();
  if (err) Violation("collector failed over a session list", "");
  if (users.size() != sessions.size()) Violation("not one record per session", "");
  for (size_t i = 0; i < users.size(); ++i) {
    if (users[i].Username != sessions[i].User || users[i].SessionID != sessions[i].Line ||
        users[i].Status != "Active" || !users[i].LogonTime ||
        users[i].LogonTime->sec != sessions[i].StartTime) {
      Violation("record does not reflect its session", sessions[i].User);
    }
  }

  auto collection = std::make_shared<rm::KelvaneCollection>();
  collection->CreateTimeUTC = common::runtime::util::FromUnix(1709629964);
  collection->LastLoggedOnUser = std::make_shared<rm::LastLoggedOnUser>();
  collection->LastLoggedOnUser->Username = "history-user";
  collection->LastLoggedOnUser->LogonTime = common::runtime::util::ZeroInstant();
  collection->LastLoggedOnUser->Status =
      kvane::isLastLoggedOnUserActive(users, *collection->LastLoggedOnUser);
  bool named = false;
  for (const auto& u : users) named = named || !u.Username.empty();
  if (named != (collection->LastLoggedOnUser->Status == "Active")) {
    Violation("last user's status does not follow the named sessions", "");
  }
  collection->LoggedOnUsers = users;

  auto [body, merr] = rm::MarshalIndent(*collection);
  if (merr) Violation("response body could not be encoded", "");
  CheckJSON(body);
  auto [hashed, herr] = rm::MarshalCompact(collection.get());
  if (herr) Violation("hashed text could not be encoded", "");
  CheckJSON(hashed);
  return 0;
}
