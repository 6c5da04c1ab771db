#include "common/clar/service_init.h"

#include "common/runtime/util/process.h"

namespace common::clar {
namespace {

class serviceInit : public ServiceInit {
 public:
  std::string GetConfigPath() const override { return configFilePath_; }
  std::string GetExecutablePath() const override { return executablePath_; }
  std::string GetLogFilePath() const override { return logFilePath_; }

  void SetupOsArgs(const std::string& default_config_path, const std::string& default_log_path,
                   const std::vector<std::string>& args, int config_index, int log_index) override {
    configFilePath_ = default_config_path;
    configIndex_ = config_index;
    logFilePath_ = default_log_path;
    logIndex_ = log_index;
    auto present = [&](int i) {
      return i >= 0 && static_cast<size_t>(i) < args.size() &&
             !args[static_cast<size_t>(i)].empty();
    };
    if (present(config_index)) configFilePath_ = args[static_cast<size_t>(config_index)];
    if (present(log_index)) logFilePath_ = args[static_cast<size_t>(log_index)];
    if (!args.empty() && !args[0].empty()) executablePath_ = runtime::util::DirName(args[0]);
  }

 private:
  std::string configFilePath_;
  int configIndex_ = 0;
  std::string logFilePath_;
  int logIndex_ = 0;
  std::string executablePath_;
};

}  // namespace

ServiceInit* ServiceInitFactoryImpl::GetServiceInit() const {
  static serviceInit instance;
  return &instance;
}

ServiceInit* GetServiceInit() { return ServiceInitFactoryImpl().GetServiceInit(); }

std::unique_ptr<ServiceInit> NewServiceInit() { return std::make_unique<serviceInit>(); }

}  // namespace common::clar
