#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "common/runtime/util/time.h"

namespace common::runtime::logger {

// A value carried in Event::Data or Event::Audit. It writes its JSON
// serialisation, and an object form when it has one.
class LogValue {
 public:
  virtual ~LogValue() = default;
  // Appends the value's JSON serialisation; false when it cannot be serialised.
  virtual bool MarshalJSON(std::string& out) const = 0;
  // Appends the members of the value's object form ("k":v,...) when it has
  // one; returns false for values without an object form.
  virtual bool MarshalLogObject(std::string& /*out*/) const { return false; }
};

struct EventError {
  std::string ID;
  std::string Message;
  std::string Type;
  std::string StackTrace;
};

// One logged event (the JSON record's "Event" member).
struct Event {
  util::Instant Date = util::ZeroInstant();
  std::string Source;
  std::string LogLevel;
  std::string Message;
  std::string ID;
  std::string Description;
  int64_t Duration = 0;
  std::optional<EventError> Error;
  std::map<std::string, std::shared_ptr<const LogValue>> Data;
  std::shared_ptr<const LogValue> Audit;
};

}  // namespace common::runtime::logger
