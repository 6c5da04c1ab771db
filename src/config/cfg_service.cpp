#include "config/cfg_service.h"

#include <mutex>

#include <nlohmann/json.hpp>

#include "common/exception/exception.h"
#include "config/cfg_dal.h"

namespace config {

struct ConfigCache::State {
  std::once_flag once;
  model::KvanePluginConfig cfg;
};

ConfigCache::ConfigCache() : state_(std::make_unique<State>()) {}
ConfigCache::~ConfigCache() = default;

std::pair<model::KvanePluginConfig, Error> ConfigCache::Get(CfgDal& dal) {
  Error read_err;
  std::call_once(state_->once, [&] {
    auto [cfg, err] = dal.GetKvanePluginConfig();
    if (err) {
      read_err = err;
      // Suffixes from a file that failed to decode are not trusted; the rest
      // of what decoded is kept.
      cfg.URLSuffix.clear();
    }
    model::FillDefaults(cfg);
    state_->cfg = std::move(cfg);
  });
  Error first = read_err ? common::exception::New(kErrKelvanePluginConfig, read_err) : nullptr;
  return {state_->cfg, first};
}

namespace {

class cfgService : public CfgService {
 public:
  cfgService(std::shared_ptr<CfgDal> dal, ConfigCache* cache)
      : dal_(std::move(dal)), cache_(cache) {}

  std::pair<model::ChecksumConfig, Error> GetCheckSumConfig() override {
    return dal_->GetCheckSumConfig();
  }
  std::pair<nlohmann::json, Error> GetKvanePluginConfMap() override {
    return dal_->GetKvanePluginConfMap();
  }
  std::pair<model::KvanePluginConfig, Error> GetKvanePluginConfig() override {
    return cache_->Get(*dal_);
  }
  Error SetChecksumConfig(const model::ChecksumConfig& checksum) override {
    return dal_->SetChecksumConfig(checksum);
  }
  Error SetKvanePluginMap(const nlohmann::json& map) override {
    return dal_->SetKvanePluginMap(map);
  }
  std::pair<std::unique_ptr<ConfigLock>, Error> LockKvanePluginMap(
      const common::io::RunBounds& run) override {
    return dal_->LockKvanePluginMap(run);
  }

 private:
  std::shared_ptr<CfgDal> dal_;
  ConfigCache* cache_;
};

ConfigCache& ProcessCache() {
  static ConfigCache cache;
  return cache;
}

}  // namespace

std::shared_ptr<CfgService> NewCfgService(std::shared_ptr<CfgDal> dal, ConfigCache* cache) {
  return std::make_shared<cfgService>(std::move(dal), cache);
}

std::shared_ptr<CfgService> NewCfgService() {
  return NewCfgService(NewCfgDal(NewCfgDalDependencies()), &ProcessCache());
}

}  // namespace config
