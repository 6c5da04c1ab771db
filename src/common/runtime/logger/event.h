#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "common/runtime/util/time.h"

namespace common::runtime::logger {

// Writes the members of one compact JSON object ("k":v,"k2":v2) into a line
// of the JSON record pipeline. Texts are escaped without HTML escaping.
class ObjectEncoder {
 public:
  explicit ObjectEncoder(std::string& out) : out_(out) {}

  void AddString(std::string_view key, std::string_view value);
  void AddInt64(std::string_view key, int64_t value);
  // RFC 3339 with up to nine fraction digits, trailing zeros dropped.
  void AddTime(std::string_view key, const util::Instant& t);
  // A nested object written by value.MarshalLogObject(ObjectEncoder&).
  template <class T>
  void AddObject(std::string_view key, const T& value) {
    AddKey(key);
    out_ += '{';
    ObjectEncoder nested(out_);
    value.MarshalLogObject(nested);
    out_ += '}';
  }
  // A member holding JSON already serialised (compact, one value).
  void AddRaw(std::string_view key, std::string_view json);

 private:
  void AddKey(std::string_view key);

  std::string& out_;
  bool first_ = true;
};

// A value that writes its own object form into a record line.
class LogObject {
 public:
  virtual ~LogObject() = default;
  virtual void MarshalLogObject(ObjectEncoder& enc) const = 0;
};

// A value carried in Event::Data or Event::Audit.
class LogValue {
 public:
  virtual ~LogValue() = default;
  // Appends the value's compact JSON serialisation; false when it cannot be
  // serialised (out is then restored by the caller). With escape_html, '<',
  // '>' and '&' inside texts are written as \u003c, \u003e and \u0026.
  virtual bool MarshalJSON(std::string& out, bool escape_html) const = 0;
  // The value's object form, when it has one.
  virtual const LogObject* AsLogObject() const { return nullptr; }
  // Text form under %v: the serialisation, or a mark when there is none.
  virtual void FormatTo(std::string& out) const;
};

// Values over plain data. A JSON value holding a NaN or an infinite number
// cannot be serialised, like any value a JSON encoder rejects.
std::shared_ptr<const LogValue> JSONValue(const nlohmann::json& value);
std::shared_ptr<const LogValue> TextValue(std::string_view text);
std::shared_ptr<const LogValue> IntValue(int64_t value);

// An error attached to an event. The object form says "ID", the serialised
// form "Id"; both are fixed.
struct EventError {
  std::string ID;
  std::string Message;
  std::string Type;
  std::string StackTrace;

  void MarshalLogObject(ObjectEncoder& enc) const;
  void MarshalJSON(std::string& out) const;
  void FormatTo(std::string& out, bool plus) const;
};

// One logged event (the "Event" member of a record line).
struct Event {
  util::Instant Date = util::ZeroInstant();
  std::string Source;
  std::string LogLevel;  // written as "Type"
  std::string Message;
  std::string ID;
  std::string Description;
  int64_t Duration = 0;
  std::optional<EventError> Error;
  std::map<std::string, std::shared_ptr<const LogValue>> Data;
  std::shared_ptr<const LogValue> Audit;

  // Object form: Date always, the other members when not empty, each Data
  // entry under its own key after "Error" (a value that cannot be serialised
  // is left out, key and all), "Audit" last.
  void MarshalLogObject(ObjectEncoder& enc) const;
  // Serialised form (Date in the time's own zone, "Data" as an object); false
  // when a Data or Audit value cannot be serialised.
  bool MarshalJSON(std::string& out) const;
  void FormatTo(std::string& out, bool plus) const;
};

struct Host {
  std::string Name;  // "HostName"

  void MarshalLogObject(ObjectEncoder& enc) const;
  void MarshalJSON(std::string& out) const;
};

struct Service {
  std::string Name;
  std::string Version;
  std::string Owner;
  std::string BuildNumber;
  std::string CommitSHA;  // "CommitId"
  std::string BuildVersion;
  std::string Environment;

  void MarshalLogObject(ObjectEncoder& enc) const;
  void MarshalJSON(std::string& out) const;
};

// The identity of the request being served. The object form writes
// "...Id" keys with the request identifier last; the serialised form writes
// "...ID" keys in declaration order.
struct Resource {
  std::string ClientID;
  std::string PartnerID;
  std::string CorrelationID;
  std::string RequestID;
  std::string UserID;
  std::string CompanyID;
  std::string SiteID;
  std::string AgentID;
  std::string EndpointID;

  void MarshalLogObject(ObjectEncoder& enc) const;
  void MarshalJSON(std::string& out) const;
  void FormatTo(std::string& out, bool plus) const;
};

// What one JSON record carries besides host and service.
struct LogContent {
  logger::Event Event;
  logger::Resource Resource;

  void MarshalLogObject(ObjectEncoder& enc) const;
  // {"Event":{...},"Resource":{...}}; false when the event cannot be serialised.
  bool MarshalJSON(std::string& out) const;
  // The %v / %+v text form: {Event:{Date:... ...} Resource:{...}} with field
  // names under plus.
  void FormatTo(std::string& out, bool plus) const;
};

}  // namespace common::runtime::logger
