#pragma once

#include <cstdint>
#include <map>
#include <string>

#include "common/runtime/logger/level.h"
#include "common/runtime/util/time.h"

namespace model {

// Request paths of the three routes.
struct KvanePluginPath {
  std::string KvaneCollection;  // "kvaneCollection"
  std::string KvaneUptime;      // "kelvaneUptime"
  std::string Configuration;    // "configuration"
};

// The plug-in configuration file's record.
struct KvanePluginConfig {
  KvanePluginPath PluginPath;                    // "pluginPath"
  std::map<std::string, std::string> URLSuffix;  // "urlSuffix": destinations by kind
  common::runtime::logger::LogLevel LogLevel;    // "logLevel"; empty means unset (INFO)
  int64_t MaxLogFileSizeInMB = 0;                // "MaxLogFileSizeInMB"
  int64_t OldLogFileToKeep = 0;                  // "OldLogFileToKeep"
  int64_t SendSnapshotInSeconds = 0;             // "SendSnapshotInSeconds"
};

// The checksum file's record: what was last reported and when.
struct ChecksumConfig {
  std::string Value;  // MD5 digest, 32 lower-case hex digits
  common::runtime::util::Instant LastSnapshotSentAt = common::runtime::util::ZeroInstant();
};

}  // namespace model
