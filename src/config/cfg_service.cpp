// Placeholder until the configuration store lands: nothing can be read.
#include "config/cfg_service.h"

#include <nlohmann/json.hpp>

namespace config {
namespace {

class PendingCfgService : public CfgService {
 public:
  std::pair<model::ChecksumConfig, Error> GetCheckSumConfig() override {
    return {{}, common::exception::MakeError("not implemented yet")};
  }
  std::pair<nlohmann::json, Error> GetKvanePluginConfMap() override {
    return {nlohmann::json::object(), common::exception::MakeError("not implemented yet")};
  }
  std::pair<model::KvanePluginConfig, Error> GetKvanePluginConfig() override {
    model::KvanePluginConfig cfg;
    cfg.PluginPath.KvaneCollection = "/kelvane";
    cfg.PluginPath.Configuration = "/kelvane/configuration";
    cfg.URLSuffix["kelvaneCollection"] = "/kelvane";
    return {cfg, nullptr};
  }
  Error SetChecksumConfig(const model::ChecksumConfig&) override {
    return common::exception::MakeError("not implemented yet");
  }
  Error SetKvanePluginMap(const nlohmann::json&) override {
    return common::exception::MakeError("not implemented yet");
  }
  std::pair<std::unique_ptr<ConfigLock>, Error> LockKvanePluginMap() override {
    return {nullptr, common::exception::MakeError("not implemented yet")};
  }
};

}  // namespace

std::shared_ptr<CfgService> NewCfgService() { return std::make_shared<PendingCfgService>(); }

}  // namespace config
