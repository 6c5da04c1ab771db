#pragma once

// The configuration store and file access of tests: the files held in
// memory, every failure settable, and the calls recorded.

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "config/cfg_dal.h"
#include "config/cfg_service.h"
#include "model/config.h"

namespace config::testing {

// The configuration record answers GetKvanePluginConfig together with
// configErr. The checksum record is read (an empty one beside checksumReadErr)
// and replaced by a successful write. The configuration file is the map
// `file`; its reads and writes are recorded in mapCalls as "get" and "set",
// each with "+lock" while the update lock is held.
class FakeStore : public CfgService {
 public:
  model::KvanePluginConfig config;
  Error configErr;

  model::ChecksumConfig checksum;
  Error checksumReadErr, checksumWriteErr;
  int checksumReads = 0;
  int checksumWrites = 0;                      // attempts, failed ones included
  std::vector<model::ChecksumConfig> written;  // the records written successfully

  nlohmann::json file = nlohmann::json::object();
  Error mapReadErr, mapWriteErr, lockErr;
  bool locked = false;
  std::vector<std::string> mapCalls;
  std::vector<common::io::RunBounds> lockRuns;  // the bounds each lock was taken with
  // Runs inside SetKvanePluginMap, before the write (a stop arriving then).
  std::function<void()> beforeMapWrite;

  FakeStore() = default;
  FakeStore(model::KvanePluginConfig config, Error configErr)
      : config(std::move(config)), configErr(std::move(configErr)) {}

  std::pair<model::ChecksumConfig, Error> GetCheckSumConfig() override {
    ++checksumReads;
    return {checksumReadErr ? model::ChecksumConfig{} : checksum, checksumReadErr};
  }
  std::pair<nlohmann::json, Error> GetKvanePluginConfMap() override {
    mapCalls.push_back(locked ? "get+lock" : "get");
    if (mapReadErr) return {nlohmann::json::object(), mapReadErr};
    return {file.is_null() ? nlohmann::json::object() : file, nullptr};
  }
  std::pair<model::KvanePluginConfig, Error> GetKvanePluginConfig() override {
    return {config, configErr};
  }
  Error SetChecksumConfig(const model::ChecksumConfig& record) override {
    ++checksumWrites;
    if (checksumWriteErr) return checksumWriteErr;
    checksum = record;
    written.push_back(record);
    return nullptr;
  }
  Error SetKvanePluginMap(const nlohmann::json& map) override {
    mapCalls.push_back(locked ? "set+lock" : "set");
    if (beforeMapWrite) beforeMapWrite();
    if (mapWriteErr) return mapWriteErr;
    file = map;
    return nullptr;
  }
  std::pair<std::unique_ptr<ConfigLock>, Error> LockKvanePluginMap(
      const common::io::RunBounds& run) override {
    lockRuns.push_back(run);
    if (lockErr) return {nullptr, lockErr};
    return {std::make_unique<Lock>(locked), nullptr};
  }

 private:
  // Marks the store locked while it lives.
  class Lock : public ConfigLock {
   public:
    explicit Lock(bool& flag) : flag_(flag) { flag_ = true; }
    ~Lock() override { flag_ = false; }

   private:
    bool& flag_;
  };
};

// The real JSON component over a service-init record of the test's own,
// whose configuration path the test sets.
class PathDeps : public CfgDalDependencies {
 public:
  explicit PathDeps(const std::string& config_path) { SetConfigPath(config_path); }
  void SetConfigPath(const std::string& path) { si_->SetupOsArgs(path, "log", {"prog"}, 1, 2); }
  std::shared_ptr<common::json::DeserializerJSON> GetDeserializerJSON() override {
    return common::json::FactoryJSONImpl().GetDeserializerJSON();
  }
  std::shared_ptr<common::json::SerializerJSON> GetSerializerJSON() override {
    return common::json::FactoryJSONImpl().GetSerializerJSON();
  }
  common::clar::ServiceInit* GetServiceInit() override { return si_.get(); }

 private:
  std::unique_ptr<common::clar::ServiceInit> si_ = common::clar::NewServiceInit();
};

// File access that answers GetKvanePluginConfig with config and configErr
// and counts those reads, from any thread; the other operations do nothing.
class FakeDal : public CfgDal {
 public:
  model::KvanePluginConfig config;
  Error configErr;
  std::atomic<int> configReads{0};

  std::pair<model::KvanePluginConfig, Error> GetKvanePluginConfig() override {
    ++configReads;
    return {config, configErr};
  }
  std::pair<model::ChecksumConfig, Error> GetCheckSumConfig() override { return {}; }
  std::pair<nlohmann::json, Error> GetKvanePluginConfMap() override { return {}; }
  Error SetChecksumConfig(const model::ChecksumConfig&) override { return nullptr; }
  Error SetKvanePluginMap(const nlohmann::json&) override { return nullptr; }
  std::pair<std::unique_ptr<ConfigLock>, Error> LockKvanePluginMap(
      const common::io::RunBounds&) override {
    return {};
  }
};

}  // namespace config::testing
