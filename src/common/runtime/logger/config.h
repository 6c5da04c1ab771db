#pragma once

#include <cstdint>
#include <string>

#include "common/runtime/logger/level.h"

namespace common::runtime::logger {

// A logger's configuration. The rule operations supply defaults for empty or
// non-positive fields and store them back, so later reads see the same value.
struct Config {
  std::string Name;
  std::string FileName;
  int64_t MaxSize = 0;     // megabytes
  int64_t MaxAge = 0;      // days
  int64_t MaxBackups = 0;  // rotated files kept
  std::string ServiceName;
  std::string ServiceVersion;
  std::string ServiceOwner;
  std::string CommitSHA;
  std::string BuildNumber;
  std::string BuildVersion;
  std::string CurrentEnvironment;
  std::string Filler;
  LogLevel Level;    // JSON key "logLevel"
  Destination Dest;  // JSON key "destination"
  LogFormat Format;  // JSON key "format"
  int64_t RelativeCallDepth = 0;

  // Name, or the process name.
  const std::string& name();
  // FileName, or <invocation dir>/<process>[-<name without blanks>].log.
  const std::string& fileName();
  const std::string& serviceName();
  // INFO for an empty level; does not store back.
  const LogLevel& logLevel() const;
  // FILE when the order is outside 1..4.
  const Destination& destination();
  // RelativeCallDepth when positive, else 0.
  int64_t calldepth() const;
  int64_t maxSize();
  int64_t maxAge();
  int64_t maxBackups();
  const std::string& filler();
  void setLogFormat();
};

}  // namespace common::runtime::logger
