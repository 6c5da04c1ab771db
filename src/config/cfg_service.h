// Module config: the store of the configuration and checksum files: reads,
// the cached record with defaults, the update lock, atomic writes, and the
// members' kinds and bounds (cfg_fields.h). The record itself is src/model's.
#pragma once

#include <memory>
#include <utility>

#include <nlohmann/json_fwd.hpp>

#include "common/exception/error.h"
#include "common/io/run_bounds.h"
#include "model/config.h"

namespace config {

using common::exception::Error;

// Code of the error of the first configuration read; the reader's error is inside.
inline constexpr const char* kErrKelvanePluginConfig = "ErrKelvanePluginConfig";
// Code of a failure to take the update lock; the operating-system error is inside.
inline constexpr const char* kErrKelvanePluginConfigLock = "ErrKelvanePluginConfigLock";
// Code of a refused write of a configuration file this process may not write.
inline constexpr const char* kErrKelvanePluginConfigReadOnly = "ErrKelvanePluginConfigReadOnly";

// Holds the exclusive update lock of the configuration (a lock file beside it)
// until destroyed.
class ConfigLock {
 public:
  virtual ~ConfigLock() = default;
};

// The store of the configuration and checksum files.
class CfgService {
 public:
  virtual ~CfgService() = default;
  // Reads the checksum file.
  [[nodiscard]] virtual std::pair<model::ChecksumConfig, Error> GetCheckSumConfig() = 0;
  // Reads the configuration file as a free-form JSON object (null reads as {}).
  [[nodiscard]] virtual std::pair<nlohmann::json, Error> GetKvanePluginConfMap() = 0;
  // The configuration with defaults (model::FillDefaults), read once per
  // process and cached. Start-up reads it and hands the record down; the
  // components never ask for it themselves.
  [[nodiscard]] virtual std::pair<model::KvanePluginConfig, Error> GetKvanePluginConfig() = 0;
  // Replaces the checksum file.
  [[nodiscard]] virtual Error SetChecksumConfig(const model::ChecksumConfig& checksum) = 0;
  // Replaces the configuration file with exactly the map's members. A file
  // this process may not write itself (faccessat W_OK with its effective
  // ids) is refused and left as it is, whatever its directory allows: the
  // operator made it read-only.
  [[nodiscard]] virtual Error SetKvanePluginMap(const nlohmann::json& map) = 0;
  // Takes an exclusive advisory lock that serialises read-merge-write updates
  // of the configuration file across processes. The wait for another
  // update's lock ends after kLockWait or at the run's deadline, whichever
  // comes first, and at once (within a few milliseconds) when the run is
  // asked to stop.
  [[nodiscard]] virtual std::pair<std::unique_ptr<ConfigLock>, Error> LockKvanePluginMap(
      const common::io::RunBounds& run) = 0;
};

// A store over the process's configuration path (from the service-init record).
std::shared_ptr<CfgService> NewCfgService();

class CfgDal;

// The once-per-process read of the configuration with its defaults. Every
// store made by NewCfgService() shares the process's one cache.
class ConfigCache {
 public:
  ConfigCache();
  ~ConfigCache();
  // The first call reads through dal and returns the read's error, if any,
  // as "ErrKelvanePluginConfig"; every call returns a copy of the cached
  // record, later calls with no error. Concurrent first calls read once.
  [[nodiscard]] std::pair<model::KvanePluginConfig, Error> Get(CfgDal& dal);

 private:
  struct State;
  std::unique_ptr<State> state_;
};

// A store over the given file access and cache (tests use their own).
std::shared_ptr<CfgService> NewCfgService(std::shared_ptr<CfgDal> dal, ConfigCache* cache);

}  // namespace config
