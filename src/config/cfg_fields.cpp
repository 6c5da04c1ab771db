#include "config/cfg_fields.h"

namespace common::json {

Record Describe<model::KvanePluginConfig>::Fields(model::KvanePluginConfig& c) {
  return {
      Field::Object("pluginPath",
                    {
                        Field::String("kvaneCollection", &c.PluginPath.KvaneCollection),
                        Field::String("kelvaneUptime", &c.PluginPath.KvaneUptime),
                        Field::String("configuration", &c.PluginPath.Configuration),
                    }),
      Field::StringMap("urlSuffix", &c.URLSuffix),
      Field::Level("logLevel", &c.LogLevel),
      Field::Int("MaxLogFileSizeInMB", &c.MaxLogFileSizeInMB),
      Field::Int("OldLogFileToKeep", &c.OldLogFileToKeep),
      Field::Int("SendSnapshotInSeconds", &c.SendSnapshotInSeconds),
      Field::StringList("adminGroups", &c.AdminGroups, model::kMaxNameListItems,
                        model::kMaxNameListBytes),
      Field::Bool("adminGroupsFromSystem", &c.AdminGroupsFromSystem),
      Field::Bool("bootTimeFromKernel", &c.BootTimeFromKernel),
      Field::Bool("skipStaleSessions", &c.SkipStaleSessions),
      Field::Int("CommandTimeoutInSeconds", &c.CommandTimeoutInSeconds,
                 model::kMaxCommandTimeoutInSeconds),
      Field::Int("RequestTimeoutInSeconds", &c.RequestTimeoutInSeconds,
                 model::kMaxRequestTimeoutInSeconds),
      Field::Switch("configurationUpdates", &c.ConfigurationUpdates),
      Field::StringList("allowedHostNames", &c.AllowedHostNames, model::kMaxNameListItems,
                        model::kMaxNameListBytes),
  };
}

Record Describe<model::ChecksumConfig>::Fields(model::ChecksumConfig& c) {
  return {
      Field::String("Value", &c.Value),
      Field::Instant("LastSnapshotSentAt", &c.LastSnapshotSentAt),
  };
}

}  // namespace common::json
