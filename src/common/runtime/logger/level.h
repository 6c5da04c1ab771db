#pragma once

#include <string>
#include <string_view>

namespace common::runtime::logger {

// A log level, compared as a whole record. name is padded to six characters
// (used in text lines); value is the JSON form with its quotes.
struct LogLevel {
  int order = 0;
  std::string name;
  std::string value;

  friend bool operator==(const LogLevel&, const LogLevel&) = default;
  bool Empty() const { return name.empty(); }
};

const LogLevel& OFF();
const LogLevel& FATAL();
const LogLevel& ERROR();
const LogLevel& WARN();
const LogLevel& INFO();
const LogLevel& DEBUG();
const LogLevel& TRACE();

// Reads a level from a raw JSON token (quotes included, e.g. "\"debug\"");
// never fails: anything unknown gives INFO.
LogLevel ParseLevelToken(std::string_view raw);

// Output destination: order and value (JSON form with quotes) identify it together.
struct Destination {
  int order = 0;
  std::string value;
  friend bool operator==(const Destination&, const Destination&) = default;
};

const Destination& FILE_DEST();
const Destination& MEMORY_DEST();
const Destination& STDOUT_DEST();
const Destination& STDERR_DEST();
const Destination& DISCARD_DEST();

// Reads a destination from a raw JSON token; anything unknown (MEMORY too) gives FILE.
Destination ParseDestinationToken(std::string_view raw);

using LogFormat = std::string;
inline constexpr std::string_view kFormatText = "Text";
inline constexpr std::string_view kFormatJSON = "JSON";

}  // namespace common::runtime::logger
