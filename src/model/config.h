// Module model: the configuration record with every default (this file), the
// route handler interface (handler.h) and the request context (context.h).
// It reads no file (src/config does) and holds no collector or answer record.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "common/runtime/logger/level.h"
#include "common/runtime/util/time.h"

namespace model {

// The configuration's defaults live in this file and nowhere else. A member's
// initialiser below is its value when the file leaves the member out (or
// gives it a wrong type); FillDefaults then gives the members that must not
// stay empty their values. The configuration is read once per process, at
// start-up; the record, defaults filled in, is handed down from there to the
// factories of the components that use it, and no component reads it for
// itself.

inline constexpr int64_t kDefaultCommandTimeoutInSeconds = 10;
inline constexpr int64_t kDefaultRequestTimeoutInSeconds = 30;
// The largest deadlines the configuration accepts: a larger value is refused
// like a member of the wrong type, so that no configuration can switch the
// deadlines off in effect.
inline constexpr int64_t kMaxCommandTimeoutInSeconds = 300;
inline constexpr int64_t kMaxRequestTimeoutInSeconds = 300;
// The most names a name list of the configuration (adminGroups,
// allowedHostNames) holds, and the most bytes its names hold together. Each
// administrator group can cost a command per request; a longer list is
// refused like a member of the wrong type, so that no configuration can make
// every request run to its deadline.
inline constexpr size_t kMaxNameListItems = 256;
inline constexpr size_t kMaxNameListBytes = size_t{64} << 10;
inline constexpr const char* kDefaultStatePath = "/kelvane";
inline constexpr const char* kDefaultConfigurationPath = "/kelvane/configuration";
// The destination of the state, under urlSuffix's "kelvaneCollection".
inline constexpr const char* kDefaultStateSuffix = "/kelvane";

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

  // Members for hosts and limits beyond the basic deployment. Each starts at
  // its default, which is also what an absent or wrongly typed member leaves.
  // Group names whose members count as administrators.
  std::vector<std::string> AdminGroups{"sudo"};  // "adminGroups"
  // The administrator groups' members come from the system's group database
  // (getent) instead of the group file, so directory-service groups and
  // primary groups count too.
  bool AdminGroupsFromSystem = false;  // "adminGroupsFromSystem"
  // Boot time falls back to the kernel's record when the commands give none.
  bool BootTimeFromKernel = false;  // "bootTimeFromKernel"
  // utmp sessions whose process no longer exists are left out.
  bool SkipStaleSessions = false;  // "skipStaleSessions"
  // Deadline of each child command; a value below 1 means the default; at
  // most kMaxCommandTimeoutInSeconds.
  int64_t CommandTimeoutInSeconds = kDefaultCommandTimeoutInSeconds;  // "CommandTimeoutInSeconds"
  // Deadline for reading the whole request; a value below 1 means the
  // default; at most kMaxRequestTimeoutInSeconds.
  int64_t RequestTimeoutInSeconds = kDefaultRequestTimeoutInSeconds;  // "RequestTimeoutInSeconds"
  // Anything but true turns the configuration route off: its requests are
  // refused (403) and the file is not written. Only an absent member leaves
  // it on.
  bool ConfigurationUpdates = true;  // "configurationUpdates"
  // Further host names, besides IP literals and single-label names, that a
  // request served over TCP may give as its Host.
  std::vector<std::string> AllowedHostNames;  // "allowedHostNames"
};

// Sets the state and configuration route paths and the state's destination
// where they are empty.
inline void FillDefaults(KvanePluginConfig& cfg) {
  if (cfg.PluginPath.KvaneCollection.empty()) cfg.PluginPath.KvaneCollection = kDefaultStatePath;
  if (cfg.PluginPath.Configuration.empty())
    cfg.PluginPath.Configuration = kDefaultConfigurationPath;
  auto& suffix = cfg.URLSuffix["kelvaneCollection"];
  if (suffix.empty()) suffix = kDefaultStateSuffix;
}

// The checksum file's record: what was last reported and when.
struct ChecksumConfig {
  std::string Value;  // MD5 digest, 32 lower-case hex digits
  common::runtime::util::Instant LastSnapshotSentAt = common::runtime::util::ZeroInstant();
};

}  // namespace model
