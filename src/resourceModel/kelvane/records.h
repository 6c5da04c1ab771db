// Module resourceModel::kelvane: the records of the state answer and their
// JSON and log text forms (json.h), both written from one member list per
// record. It collects nothing (src/kvane does); the configuration is src/model.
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
  // Not a member of the answer (nor of its text form or change detection):
  // the history's newest boot entry is a soft reboot still running, which
  // the orchestrator needs to count the uptime from the boot time.
  bool SoftRebootRunning = false;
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

// The members of each record, in field order: the field's name (as the text
// form of log lines shows it), its JSON key and its value. Both the JSON form
// and the text form (json.h) are written from these lists alone, so a member
// added to a record and to its list appears in both. The kinds of value
// they know: text, bool, int64_t, optional Instant, a shared_ptr of a record
// and a vector of records.

template <typename Visit>
void ForEachMember(const StartupStatus& s, Visit&& visit) {
  visit("LastBootUpTimeUTC", "lastBootUpTimeUTC", s.LastBootUpTimeUTC);
}

template <typename Visit>
void ForEachMember(const LastLoggedOnUser& u, Visit&& visit) {
  visit("Username", "username", u.Username);
  visit("LogonTime", "logonTime", u.LogonTime);
  visit("Status", "status", u.Status);
  visit("IsAdmin", "isAdmin", u.IsAdmin);
}

template <typename Visit>
void ForEachMember(const LoggedOnUser& u, Visit&& visit) {
  visit("Username", "username", u.Username);
  visit("SessionID", "sessionID", u.SessionID);
  visit("SessionName", "sessionName", u.SessionName);
  visit("Status", "status", u.Status);
  visit("Client", "client", u.Client);
  visit("IsAdmin", "isAdmin", u.IsAdmin);
  visit("LogonTime", "logonTime", u.LogonTime);
}

template <typename Visit>
void ForEachMember(const Uptime& u, Visit&& visit) {
  visit("SystemUptime", "systemUptime", u.SystemUptime);
}

template <typename Visit>
void ForEachMember(const KelvaneCollection& c, Visit&& visit) {
  visit("CreateTimeUTC", "createTimeUTC", c.CreateTimeUTC);
  visit("CreatedBy", "createdBy", c.CreatedBy);
  visit("Name", "name", c.Name);
  visit("Type", "type", c.Type);
  visit("EndpointID", "endpointID", c.EndpointID);
  visit("PartnerID", "partnerID", c.PartnerID);
  visit("ClientID", "clientID", c.ClientID);
  visit("SiteID", "siteID", c.SiteID);
  visit("StartupStatus", "startupStatus", c.StartupStatus);
  visit("LastLoggedOnUser", "lastLoggedOnUser", c.LastLoggedOnUser);
  visit("LoggedOnUsers", "loggedOnUsers", c.LoggedOnUsers);
  visit("Uptime", "uptime", c.Uptime);
}

inline constexpr const char* kCreatedBy = "/agent/plugin/kelvane";
inline constexpr const char* kName = "kelvane";
inline constexpr const char* kTypeCollection = "kelvaneCollection";
inline constexpr const char* kTypeUptime = "kelvaneUptime";

}  // namespace resourceModel::kelvane
