#include "resourceModel/kelvane/json.h"

#include <nlohmann/json.hpp>

#include "common/json/encode.h"
#include "common/runtime/util/time.h"

namespace resourceModel::kelvane {
namespace {

using common::runtime::util::FormatRFC3339Nano;
using Json = nlohmann::ordered_json;

// RFC 3339 has room for four-digit years only; anything else would be written
// as text that no reader accepts as an instant.
std::pair<std::string, Error> InstantText(const Instant& t) {
  const int64_t year = common::runtime::util::ToCivil(t).year;
  if (year < 0 || year > 9999) {
    return {"", common::exception::MakeError("Time.MarshalJSON: year outside of range [0,9999]")};
  }
  return {FormatRFC3339Nano(t), nullptr};
}

// Adds key with t's text when t is present; the first failure is kept in err.
void PutInstant(Json& obj, const char* key, const std::optional<Instant>& t, Error& err) {
  if (!t || err) return;
  auto [text, e] = InstantText(*t);
  if (e) {
    err = e;
    return;
  }
  obj[key] = std::move(text);
}

void PutText(Json& obj, const char* key, const std::string& text) {
  if (!text.empty()) obj[key] = text;
}

Json StartupJson(const StartupStatus& s, Error& err) {
  Json obj = Json::object();
  PutInstant(obj, "lastBootUpTimeUTC", s.LastBootUpTimeUTC, err);
  return obj;
}

Json LastUserJson(const LastLoggedOnUser& u, Error& err) {
  Json obj = Json::object();
  PutText(obj, "username", u.Username);
  PutInstant(obj, "logonTime", u.LogonTime, err);
  PutText(obj, "status", u.Status);
  obj["isAdmin"] = u.IsAdmin;
  return obj;
}

Json UserJson(const LoggedOnUser& u, Error& err) {
  Json obj = Json::object();
  PutText(obj, "username", u.Username);
  PutText(obj, "sessionID", u.SessionID);
  PutText(obj, "sessionName", u.SessionName);
  PutText(obj, "status", u.Status);
  PutText(obj, "client", u.Client);
  obj["isAdmin"] = u.IsAdmin;
  PutInstant(obj, "logonTime", u.LogonTime, err);
  return obj;
}

std::pair<Json, Error> CollectionJson(const KelvaneCollection& c) {
  Error err;
  Json obj = Json::object();
  PutInstant(obj, "createTimeUTC", c.CreateTimeUTC, err);
  PutText(obj, "createdBy", c.CreatedBy);
  PutText(obj, "name", c.Name);
  PutText(obj, "type", c.Type);
  PutText(obj, "endpointID", c.EndpointID);
  PutText(obj, "partnerID", c.PartnerID);
  PutText(obj, "clientID", c.ClientID);
  PutText(obj, "siteID", c.SiteID);
  if (c.StartupStatus) obj["startupStatus"] = StartupJson(*c.StartupStatus, err);
  if (c.LastLoggedOnUser) obj["lastLoggedOnUser"] = LastUserJson(*c.LastLoggedOnUser, err);
  if (!c.LoggedOnUsers.empty()) {
    Json list = Json::array();
    for (const auto& u : c.LoggedOnUsers) list.push_back(UserJson(u, err));
    obj["loggedOnUsers"] = std::move(list);
  }
  if (c.Uptime) obj["uptime"] = Json{{"systemUptime", c.Uptime->SystemUptime}};
  if (err) return {Json(), err};
  return {std::move(obj), nullptr};
}

// ---- text form ----

void AppendField(std::string& out, bool plus, bool& first, const char* name) {
  if (!first) out += ' ';
  first = false;
  if (plus) {
    out += name;
    out += ':';
  }
}

void AppendInstant(std::string& out, const std::optional<Instant>& t) {
  out += t ? FormatRFC3339Nano(*t) : "<nil>";
}

void AppendBool(std::string& out, bool b) { out += b ? "true" : "false"; }

void AppendUser(std::string& out, const LoggedOnUser& u, bool plus) {
  bool first = true;
  out += '{';
  AppendField(out, plus, first, "Username");
  out += u.Username;
  AppendField(out, plus, first, "SessionID");
  out += u.SessionID;
  AppendField(out, plus, first, "SessionName");
  out += u.SessionName;
  AppendField(out, plus, first, "Status");
  out += u.Status;
  AppendField(out, plus, first, "Client");
  out += u.Client;
  AppendField(out, plus, first, "IsAdmin");
  AppendBool(out, u.IsAdmin);
  AppendField(out, plus, first, "LogonTime");
  AppendInstant(out, u.LogonTime);
  out += '}';
}

void AppendCollection(std::string& out, const KelvaneCollection& c, bool plus) {
  bool first = true;
  out += "&{";
  AppendField(out, plus, first, "CreateTimeUTC");
  AppendInstant(out, c.CreateTimeUTC);
  const std::pair<const char*, const std::string*> texts[] = {
      {"CreatedBy", &c.CreatedBy},   {"Name", &c.Name},           {"Type", &c.Type},
      {"EndpointID", &c.EndpointID}, {"PartnerID", &c.PartnerID}, {"ClientID", &c.ClientID},
      {"SiteID", &c.SiteID},
  };
  for (const auto& [name, text] : texts) {
    AppendField(out, plus, first, name);
    out += *text;
  }
  AppendField(out, plus, first, "StartupStatus");
  if (c.StartupStatus) {
    out += plus ? "&{LastBootUpTimeUTC:" : "&{";
    AppendInstant(out, c.StartupStatus->LastBootUpTimeUTC);
    out += '}';
  } else {
    out += "<nil>";
  }
  AppendField(out, plus, first, "LastLoggedOnUser");
  if (const auto& u = c.LastLoggedOnUser) {
    bool inner = true;
    out += "&{";
    AppendField(out, plus, inner, "Username");
    out += u->Username;
    AppendField(out, plus, inner, "LogonTime");
    AppendInstant(out, u->LogonTime);
    AppendField(out, plus, inner, "Status");
    out += u->Status;
    AppendField(out, plus, inner, "IsAdmin");
    AppendBool(out, u->IsAdmin);
    out += '}';
  } else {
    out += "<nil>";
  }
  AppendField(out, plus, first, "LoggedOnUsers");
  out += '[';
  for (size_t i = 0; i < c.LoggedOnUsers.size(); ++i) {
    if (i) out += ' ';
    AppendUser(out, c.LoggedOnUsers[i], plus);
  }
  out += ']';
  AppendField(out, plus, first, "Uptime");
  if (c.Uptime) {
    out += plus ? "&{SystemUptime:" : "&{";
    out += std::to_string(c.Uptime->SystemUptime);
    out += '}';
  } else {
    out += "<nil>";
  }
  out += '}';
}

}  // namespace

std::pair<std::string, Error> MarshalIndent(const KelvaneCollection& collection) {
  auto [obj, err] = CollectionJson(collection);
  if (err) return {"", err};
  std::string out = common::json::Dump(obj, 3, false);
  out += '\n';
  return {std::move(out), nullptr};
}

std::pair<std::string, Error> MarshalCompact(const KelvaneCollection* collection) {
  if (!collection) return {"null", nullptr};
  auto [obj, err] = CollectionJson(*collection);
  if (err) return {"", err};
  return {common::json::Dump(obj, 0, true), nullptr};
}

void CollectionText::FormatTo(std::string& out, bool plus) const {
  if (!collection_) {
    out += "<nil>";
    return;
  }
  AppendCollection(out, *collection_, plus);
}

}  // namespace resourceModel::kelvane
