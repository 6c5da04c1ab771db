/*
 * Serialises log events in three forms. MarshalLogObject feeds an ObjectEncoder key by key,
 * MarshalJSON writes JSON text directly with HTML escaping, and FormatTo writes a brace-delimited
 * text with optional field names. Empty texts and a zero duration are left out of both JSON forms
 * but always printed in the text form. A LogValue holding a non-finite number has no JSON form:
 * the JSON writers then cut the output back to where they began and return false, while the
 * encoder form leaves only that entry out.
 */
#include "common/runtime/logger/event.h"

#include <cmath>

#include <nlohmann/json.hpp>

#include "common/json/encode.h"

namespace common::runtime::logger {
namespace {

// Appends "key":"value" members for the serialised forms, leaving out empty
// texts the way an omit-empty JSON field does.
class SerialWriter {
 public:
  // The constructor opens the brace, so End must be called to close the object.
  explicit SerialWriter(std::string& out) : out_(out) { out_ += '{'; }
  void Text(std::string_view key, std::string_view value) {
    // An empty value writes neither key nor comma, the way an omit-empty field behaves.
    if (value.empty()) return;
    Key(key);
    json::AppendString(out_, value, true);
  }
  // Writes json unescaped and unchecked, so the caller must pass valid JSON.
  void Raw(std::string_view key, std::string_view json) {
    Key(key);
    out_.append(json);
  }
  void Key(std::string_view key) {
    if (!first_) out_ += ',';
    first_ = false;
    json::AppendString(out_, key, true);
    out_ += ':';
  }
  void End() { out_ += '}'; }
  std::string& out() { return out_; }

 private:
  std::string& out_;
  bool first_ = true;
};

// Walks arrays and objects recursively, because JSON has no literal for NaN or infinity at any
// depth.
bool AllFinite(const nlohmann::json& v) {
  switch (v.type()) {
    case nlohmann::json::value_t::number_float:
      return std::isfinite(v.get<double>());
    case nlohmann::json::value_t::array:
    case nlohmann::json::value_t::object:
      for (const auto& item : v) {
        if (!AllFinite(item)) return false;
      }
      return true;
    default:
      return true;
  }
}

class JSONLogValue : public LogValue {
 public:
  explicit JSONLogValue(nlohmann::json v) : value_(std::move(v)) {}
  bool MarshalJSON(std::string& out, bool escape_html) const override {
    // The check runs before anything is written, so a failure appends nothing.
    if (!AllFinite(value_)) return false;
    out += json::Dump(value_, 0, escape_html);
    return true;
  }

 private:
  nlohmann::json value_;
};

// Appends value's serialisation, or nothing and false when it has none.
bool AppendValue(std::string& out, const LogValue* value, bool escape_html) {
  // A null value becomes JSON null, which never fails.
  if (value == nullptr) {
    out += "null";
    return true;
  }
  size_t mark = out.size();
  if (value->MarshalJSON(out, escape_html)) return true;
  // Removes anything a failed MarshalJSON may have appended.
  out.resize(mark);
  return false;
}

// With plus, a field is printed as "name:value"; without it, only the value. For example,
// FieldText(out, true, "ID", "7", true) appends "ID:7". Every field except the first is preceded
// by a space.
void FieldText(std::string& out, bool plus, std::string_view name, std::string_view value,
               bool first = false) {
  if (!first) out += ' ';
  if (plus) {
    out.append(name);
    out += ':';
  }
  out.append(value);
}

}  // namespace

// ---- ObjectEncoder ----

void ObjectEncoder::AddKey(std::string_view key) {
  if (!first_) out_ += ',';
  first_ = false;
  // Unlike SerialWriter, the encoder form does not HTML-escape its keys and values.
  json::AppendString(out_, key, false);
  out_ += ':';
}

void ObjectEncoder::AddString(std::string_view key, std::string_view value) {
  AddKey(key);
  json::AppendString(out_, value, false);
}

void ObjectEncoder::AddInt64(std::string_view key, int64_t value) {
  AddKey(key);
  out_ += std::to_string(value);
}

void ObjectEncoder::AddTime(std::string_view key, const util::Instant& t) {
  AddKey(key);
  json::AppendString(out_, util::FormatRFC3339Nano(t), false);
}

void ObjectEncoder::AddRaw(std::string_view key, std::string_view json) {
  AddKey(key);
  out_.append(json);
}

// ---- values ----

void LogValue::FormatTo(std::string& out) const {
  // A value with no JSON form prints the marker instead of failing.
  if (!AppendValue(out, this, false)) out += "%!v(unserialisable)";
}

std::shared_ptr<const LogValue> JSONValue(const nlohmann::json& value) {
  return std::make_shared<JSONLogValue>(value);
}
std::shared_ptr<const LogValue> TextValue(std::string_view text) {
  // Text and integers can never be non-finite, so only values from JSONValue can fail to
  // serialise.
  return std::make_shared<JSONLogValue>(nlohmann::json(std::string(text)));
}
std::shared_ptr<const LogValue> IntValue(int64_t value) {
  return std::make_shared<JSONLogValue>(nlohmann::json(value));
}

// ---- EventError ----

void EventError::MarshalLogObject(ObjectEncoder& enc) const {
  // The encoder form uses the key "ID", while MarshalJSON writes "Id".
  if (!ID.empty()) enc.AddString("ID", ID);
  if (!Message.empty()) enc.AddString("Message", Message);
  if (!Type.empty()) enc.AddString("Type", Type);
  if (!StackTrace.empty()) enc.AddString("StackTrace", StackTrace);
}

void EventError::MarshalJSON(std::string& out) const {
  SerialWriter w(out);
  w.Text("Id", ID);
  w.Text("Message", Message);
  w.Text("Type", Type);
  w.Text("StackTrace", StackTrace);
  w.End();
}

void EventError::FormatTo(std::string& out, bool plus) const {
  out += '{';
  FieldText(out, plus, "ID", ID, true);
  FieldText(out, plus, "Message", Message);
  FieldText(out, plus, "Type", Type);
  FieldText(out, plus, "StackTrace", StackTrace);
  out += '}';
}

// ---- Event ----

void Event::MarshalLogObject(ObjectEncoder& enc) const {
  // Date is always written, even when zero. The log level goes out under the key "Type".
  enc.AddTime("Date", Date);
  if (!Source.empty()) enc.AddString("Source", Source);
  if (!LogLevel.empty()) enc.AddString("Type", LogLevel);
  if (!Message.empty()) enc.AddString("Message", Message);
  if (!ID.empty()) enc.AddString("Id", ID);
  if (!Description.empty()) enc.AddString("Description", Description);
  if (Duration != 0) enc.AddInt64("Duration", Duration);
  if (Error) enc.AddObject("Error", *Error);
  std::string scratch;
  // A value that is a LogObject nests as an object. Any other value is serialised into the reused
  // scratch buffer, and if that fails only this key is dropped.
  auto add_value = [&](std::string_view key, const LogValue* value) {
    if (value != nullptr) {
      if (const LogObject* object = value->AsLogObject()) {
        enc.AddObject(key, *object);
        return;
      }
    }
    scratch.clear();
    if (AppendValue(scratch, value, false)) enc.AddRaw(key, scratch);
  };
  // Data entries are added beside the event's own keys, not under a "Data" key as in MarshalJSON.
  for (const auto& [key, value] : Data) add_value(key, value.get());
  if (Audit) add_value("Audit", Audit.get());
}

bool Event::MarshalJSON(std::string& out) const {
  // mark is where the event began, so any failure below removes its opening brace and every member
  // already written.
  size_t mark = out.size();
  SerialWriter w(out);
  w.Key("Date");
  json::AppendString(out, util::FormatRFC3339Nano(Date), true);
  w.Text("Source", Source);
  w.Text("Type", LogLevel);
  w.Text("Message", Message);
  w.Text("Id", ID);
  w.Text("Description", Description);
  if (Duration != 0) w.Raw("Duration", std::to_string(Duration));
  if (Error) {
    w.Key("Error");
    Error->MarshalJSON(out);
  }
  if (!Data.empty()) {
    w.Key("Data");
    out += '{';
    bool first = true;
    for (const auto& [key, value] : Data) {
      if (!first) out += ',';
      first = false;
      json::AppendString(out, key, true);
      out += ':';
      // One unserialisable Data value fails the whole event, not just that entry.
      if (!AppendValue(out, value.get(), true)) {
        out.resize(mark);
        return false;
      }
    }
    out += '}';
  }
  if (Audit) {
    w.Key("Audit");
    if (!AppendValue(out, Audit.get(), true)) {
      out.resize(mark);
      return false;
    }
  }
  w.End();
  return true;
}

void Event::FormatTo(std::string& out, bool plus) const {
  out += '{';
  FieldText(out, plus, "Date", util::FormatRFC3339Nano(Date), true);
  FieldText(out, plus, "Source", Source);
  FieldText(out, plus, "LogLevel", LogLevel);
  FieldText(out, plus, "Message", Message);
  FieldText(out, plus, "ID", ID);
  FieldText(out, plus, "Description", Description);
  // Duration is printed even when 0.
  FieldText(out, plus, "Duration", std::to_string(Duration));
  // An empty value writes just the separator and the name. The nested error, or "<nil>", follows
  // right after it.
  FieldText(out, plus, "Error", "");
  if (Error) {
    Error->FormatTo(out, plus);
  } else {
    out += "<nil>";
  }
  // Data prints as "map[k1:v1 k2:v2]", with a null value shown as "<nil>".
  FieldText(out, plus, "Data", "map[");
  bool first = true;
  for (const auto& [key, value] : Data) {
    if (!first) out += ' ';
    first = false;
    out += key;
    out += ':';
    if (value) {
      value->FormatTo(out);
    } else {
      out += "<nil>";
    }
  }
  out += ']';
  FieldText(out, plus, "Audit", "");
  if (Audit) {
    Audit->FormatTo(out);
  } else {
    out += "<nil>";
  }
  out += '}';
}

// ---- Host, Service ----

void Host::MarshalLogObject(ObjectEncoder& enc) const {
  if (!Name.empty()) enc.AddString("HostName", Name);
}

void Host::MarshalJSON(std::string& out) const {
  SerialWriter w(out);
  w.Text("HostName", Name);
  w.End();
}

void Service::MarshalLogObject(ObjectEncoder& enc) const {
  if (!Name.empty()) enc.AddString("Name", Name);
  if (!Version.empty()) enc.AddString("Version", Version);
  if (!Owner.empty()) enc.AddString("Owner", Owner);
  if (!BuildNumber.empty()) enc.AddString("BuildNumber", BuildNumber);
  if (!CommitSHA.empty()) enc.AddString("CommitId", CommitSHA);
  if (!BuildVersion.empty()) enc.AddString("BuildVersion", BuildVersion);
  if (!Environment.empty()) enc.AddString("Environment", Environment);
}

void Service::MarshalJSON(std::string& out) const {
  SerialWriter w(out);
  w.Text("Name", Name);
  w.Text("Version", Version);
  w.Text("Owner", Owner);
  w.Text("BuildNumber", BuildNumber);
  w.Text("CommitId", CommitSHA);
  w.Text("BuildVersion", BuildVersion);
  w.Text("Environment", Environment);
  w.End();
}

// ---- Resource ----

void Resource::MarshalLogObject(ObjectEncoder& enc) const {
  // The encoder keys end in "Id", while MarshalJSON uses "ID" keys and puts RequestID fourth.
  if (!ClientID.empty()) enc.AddString("ClientId", ClientID);
  if (!PartnerID.empty()) enc.AddString("PartnerId", PartnerID);
  if (!CorrelationID.empty()) enc.AddString("CorrelationId", CorrelationID);
  if (!UserID.empty()) enc.AddString("UserId", UserID);
  if (!CompanyID.empty()) enc.AddString("CompanyId", CompanyID);
  if (!SiteID.empty()) enc.AddString("SiteId", SiteID);
  if (!AgentID.empty()) enc.AddString("AgentId", AgentID);
  if (!EndpointID.empty()) enc.AddString("EndpointId", EndpointID);
  if (!RequestID.empty()) enc.AddString("RequestId", RequestID);
}

void Resource::MarshalJSON(std::string& out) const {
  SerialWriter w(out);
  w.Text("ClientID", ClientID);
  w.Text("PartnerID", PartnerID);
  w.Text("CorrelationID", CorrelationID);
  w.Text("RequestID", RequestID);
  w.Text("UserID", UserID);
  w.Text("CompanyID", CompanyID);
  w.Text("SiteID", SiteID);
  w.Text("AgentID", AgentID);
  w.Text("EndpointID", EndpointID);
  w.End();
}

void Resource::FormatTo(std::string& out, bool plus) const {
  out += '{';
  FieldText(out, plus, "ClientID", ClientID, true);
  FieldText(out, plus, "PartnerID", PartnerID);
  FieldText(out, plus, "CorrelationID", CorrelationID);
  FieldText(out, plus, "RequestID", RequestID);
  FieldText(out, plus, "UserID", UserID);
  FieldText(out, plus, "CompanyID", CompanyID);
  FieldText(out, plus, "SiteID", SiteID);
  FieldText(out, plus, "AgentID", AgentID);
  FieldText(out, plus, "EndpointID", EndpointID);
  out += '}';
}

// ---- LogContent ----

void LogContent::MarshalLogObject(ObjectEncoder& enc) const {
  enc.AddObject("Event", Event);
  enc.AddObject("Resource", Resource);
}

// Only the event can fail; the resource's JSON writer has no failure case.
bool LogContent::MarshalJSON(std::string& out) const {
  size_t mark = out.size();
  out += "{\"Event\":";
  if (!Event.MarshalJSON(out)) {
    out.resize(mark);
    return false;
  }
  out += ",\"Resource\":";
  Resource.MarshalJSON(out);
  out += '}';
  return true;
}

void LogContent::FormatTo(std::string& out, bool plus) const {
  out += '{';
  FieldText(out, plus, "Event", "", true);
  Event.FormatTo(out, plus);
  FieldText(out, plus, "Resource", "");
  Resource.FormatTo(out, plus);
  out += '}';
}

}  // namespace common::runtime::logger
