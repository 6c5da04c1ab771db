#pragma once

#include <sys/types.h>

#include <chrono>
#include <memory>
#include <string>
#include <utility>

#include <nlohmann/json_fwd.hpp>

#include "common/clar/service_init.h"
#include "common/exception/error.h"
#include "common/io/run_bounds.h"
#include "common/json/serializer.h"
#include "config/cfg_service.h"
#include "model/config.h"

namespace config {

// The configuration file's default name, and the checksum file's name.
inline constexpr const char* kConfigFileName = "kelvane_agent_plugin_cfg.json";
inline constexpr const char* kChecksumFileName = "platform_kelvane_checksum_cfg.json";

// Mode of a lock file the store creates: flock needs only read access, so
// every user that may update the configuration can take it.
inline constexpr mode_t kLockFileMode = 0644;

// How long an update waits for another update's lock before it gives up.
inline constexpr std::chrono::seconds kLockWait{10};
// A checksum temporary file older than this belongs to no write under way (a
// write takes milliseconds); removing one that does only fails that write,
// which keeps the old checksum file.
inline constexpr std::chrono::seconds kStaleChecksumTempAge{60};

// The collaborators of the file access; tests replace them.
class CfgDalDependencies {
 public:
  virtual ~CfgDalDependencies() = default;
  virtual std::shared_ptr<common::json::DeserializerJSON> GetDeserializerJSON() = 0;
  virtual std::shared_ptr<common::json::SerializerJSON> GetSerializerJSON() = 0;
  virtual common::clar::ServiceInit* GetServiceInit() = 0;
};

// The JSON component and the process's service-init record.
std::shared_ptr<CfgDalDependencies> NewCfgDalDependencies();

// File access of the store: every call reads or writes its file afresh.
class CfgDal {
 public:
  virtual ~CfgDal() = default;
  [[nodiscard]] virtual std::pair<model::ChecksumConfig, Error> GetCheckSumConfig() = 0;
  [[nodiscard]] virtual std::pair<nlohmann::json, Error> GetKvanePluginConfMap() = 0;
  // The record exactly as decoded, no defaults.
  [[nodiscard]] virtual std::pair<model::KvanePluginConfig, Error> GetKvanePluginConfig() = 0;
  [[nodiscard]] virtual Error SetChecksumConfig(const model::ChecksumConfig& checksum) = 0;
  [[nodiscard]] virtual Error SetKvanePluginMap(const nlohmann::json& map) = 0;
  [[nodiscard]] virtual std::pair<std::unique_ptr<ConfigLock>, Error> LockKvanePluginMap(
      const common::io::RunBounds& run) = 0;
};

std::shared_ptr<CfgDal> NewCfgDal(std::shared_ptr<CfgDalDependencies> deps);

// Where the checksum file lies for a configuration path: beside the
// configuration, named by the configuration's file name with its first
// "kelvane_agent_plugin_cfg.json" replaced by
// "platform_kelvane_checksum_cfg.json"; for any other file name, that name in
// the same directory, so the checksum record can never be written over the
// configuration. A blank path stays as it is.
std::string ChecksumPath(const std::string& config_path);

// The lock file that serialises configuration updates: beside the
// configuration, never the configuration itself, which is replaced on write.
std::string LockPath(const std::string& config_path);

}  // namespace config
