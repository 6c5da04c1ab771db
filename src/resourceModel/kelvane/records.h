#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/runtime/util/time.h"

namespace resourceModel::kelvane {

using common::runtime::util::Instant;

// Instants are optional so that an absent one differs from any real one.

struct StartupStatus {
  std::optional<Instant> LastBootUpTimeUTC;  // "lastBootUpTimeUTC", omitted when absent
};

struct LastLoggedOnUser {
  std::string Username;              // "username", omitted when empty
  std::optional<Instant> LogonTime;  // "logonTime", omitted when absent
  std::string Status;                // "status", omitted when empty
  bool IsAdmin = false;              // "isAdmin", always written
};

// One login session.
struct LoggedOnUser {
  std::string Username;              // "username"
  std::string SessionID;             // "sessionID"
  std::string SessionName;           // "sessionName"
  std::string Status;                // "status"
  std::string Client;                // "client"
  bool IsAdmin = false;              // "isAdmin", always written
  std::optional<Instant> LogonTime;  // "logonTime"
};

struct Uptime {
  int64_t SystemUptime = 0;  // "systemUptime", always written
};

// One snapshot of the host state. Empty members are left out of its JSON.
struct KelvaneCollection {
  std::optional<Instant> CreateTimeUTC;                         // "createTimeUTC"
  std::string CreatedBy;                                        // "createdBy"
  std::string Name;                                             // "name"
  std::string Type;                                             // "type"
  std::string EndpointID;                                       // "endpointID"
  std::string PartnerID;                                        // "partnerID"
  std::string ClientID;                                         // "clientID"
  std::string SiteID;                                           // "siteID"
  std::shared_ptr<kelvane::StartupStatus> StartupStatus;        // "startupStatus"
  std::shared_ptr<kelvane::LastLoggedOnUser> LastLoggedOnUser;  // "lastLoggedOnUser"
  std::vector<kelvane::LoggedOnUser> LoggedOnUsers;             // "loggedOnUsers"
  std::shared_ptr<kelvane::Uptime> Uptime;                      // "uptime"
};

inline constexpr const char* kCreatedBy = "/agent/plugin/kelvane";
inline constexpr const char* kName = "kelvane";
inline constexpr const char* kTypeCollection = "kelvaneCollection";
inline constexpr const char* kTypeUptime = "kelvaneUptime";

}  // namespace resourceModel::kelvane
