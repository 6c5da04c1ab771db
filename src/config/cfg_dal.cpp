#include "config/cfg_dal.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>

#include <nlohmann/json.hpp>

#include "common/exception/exception.h"
#include "config/cfg_fields.h"

namespace config {
namespace {

using common::exception::MakeError;
using common::exception::MakeOsError;
using common::exception::New;

bool IsBlank(const std::string& s) {
  return s.find_first_not_of(" \t\n\v\f\r") == std::string::npos;
}

class cfgDalDependencies : public CfgDalDependencies {
 public:
  std::shared_ptr<common::json::DeserializerJSON> GetDeserializerJSON() override {
    return common::json::FactoryJSONImpl().GetDeserializerJSON();
  }
  std::shared_ptr<common::json::SerializerJSON> GetSerializerJSON() override {
    return common::json::FactoryJSONImpl().GetSerializerJSON();
  }
  common::clar::ServiceInit* GetServiceInit() override {
    return common::clar::ServiceInitFactoryImpl().GetServiceInit();
  }
};

class fileLock : public ConfigLock {
 public:
  explicit fileLock(int fd) : fd_(fd) {}
  ~fileLock() override { ::close(fd_); }  // closing the only descriptor releases the lock

 private:
  int fd_;
};

class cfgDal : public CfgDal {
 public:
  explicit cfgDal(std::shared_ptr<CfgDalDependencies> deps) : deps_(std::move(deps)) {}

  std::pair<model::ChecksumConfig, Error> GetCheckSumConfig() override {
    model::ChecksumConfig checksum;
    Error err = deps_->GetDeserializerJSON()->ReadFile(&checksum, ChecksumPath(ConfigPath()));
    return {checksum, err};
  }

  std::pair<nlohmann::json, Error> GetKvanePluginConfMap() override {
    nlohmann::json map = nlohmann::json::object();
    Error err = deps_->GetDeserializerJSON()->ReadFile(&map, MapPath());
    return {std::move(map), err};
  }

  std::pair<model::KvanePluginConfig, Error> GetKvanePluginConfig() override {
    model::KvanePluginConfig cfg;
    Error err = deps_->GetDeserializerJSON()->ReadFile(&cfg, ConfigPath());
    return {cfg, err};
  }

  Error SetChecksumConfig(const model::ChecksumConfig& checksum) override {
    std::string path = ChecksumPath(ConfigPath());
    if (IsBlank(path)) return MakeError("Unable to locate checksum file");
    return deps_->GetSerializerJSON()->WriteFile(path, checksum);
  }

  Error SetKvanePluginMap(const nlohmann::json& map) override {
    return deps_->GetSerializerJSON()->WriteFile(MapPath(), map);
  }

  std::pair<std::unique_ptr<ConfigLock>, Error> LockKvanePluginMap() override {
    std::string path = LockPath(MapPath());
    int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
    if (fd < 0)
      return {nullptr, New(kErrKelvanePluginConfigLock, MakeOsError("open", path, errno))};
    int rc;
    do {
      rc = ::flock(fd, LOCK_EX);
    } while (rc != 0 && errno == EINTR);
    if (rc != 0) {
      int e = errno;
      ::close(fd);
      return {nullptr, New(kErrKelvanePluginConfigLock, MakeOsError("flock", path, e))};
    }
    return {std::make_unique<fileLock>(fd), nullptr};
  }

 private:
  std::string ConfigPath() { return deps_->GetServiceInit()->GetConfigPath(); }
  // The map operations fall back to the default name in the working directory.
  std::string MapPath() {
    std::string path = ConfigPath();
    return path.empty() ? kConfigFileName : path;
  }

  std::shared_ptr<CfgDalDependencies> deps_;
};

}  // namespace

std::shared_ptr<CfgDalDependencies> NewCfgDalDependencies() {
  return std::make_shared<cfgDalDependencies>();
}

std::shared_ptr<CfgDal> NewCfgDal(std::shared_ptr<CfgDalDependencies> deps) {
  return std::make_shared<cfgDal>(std::move(deps));
}

std::string ChecksumPath(const std::string& config_path) {
  const std::string from = kConfigFileName;
  if (auto pos = config_path.find(from); pos != std::string::npos) {
    return config_path.substr(0, pos) + kChecksumFileName + config_path.substr(pos + from.size());
  }
  if (IsBlank(config_path)) return config_path;
  auto slash = config_path.rfind('/');
  std::string path =
      (slash == std::string::npos ? std::string() : config_path.substr(0, slash + 1)) +
      kChecksumFileName;
  // A configuration that itself carries the checksum file's name.
  if (path == config_path) path += ".checksum";
  return path;
}

std::string LockPath(const std::string& config_path) { return config_path + ".lock"; }

}  // namespace config
