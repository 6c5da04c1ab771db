// Module common::clar: the configuration and log file paths and the
// executable's directory, settled once from the command line. It parses no
// options (common::app) and reads no configuration (src/config).
#pragma once

#include <memory>
#include <string>
#include <vector>

namespace common::clar {

// The per-process record of the configuration path, the log path and the
// directory of the executable, settled once from the argument vector.
class ServiceInit {
 public:
  virtual ~ServiceInit() = default;
  virtual std::string GetConfigPath() const = 0;
  // The directory of the executable as invoked ("." for a bare name).
  virtual std::string GetExecutablePath() const = 0;
  virtual std::string GetLogFilePath() const = 0;
  // args is the whole argument vector, program path first. A path argument
  // replaces its default only when it exists and is not empty; nothing is
  // validated, made absolute or created.
  virtual void SetupOsArgs(const std::string& default_config_path,
                           const std::string& default_log_path,
                           const std::vector<std::string>& args, int config_index,
                           int log_index) = 0;
};

class ServiceInitFactoryImpl {
 public:
  // The process's one record, created empty on first use. The first call
  // happens on the single start-up thread.
  ServiceInit* GetServiceInit() const;
};

// Shorthand for ServiceInitFactoryImpl().GetServiceInit().
ServiceInit* GetServiceInit();

// A fresh, empty record that is not the process's one (for tests and tools).
std::unique_ptr<ServiceInit> NewServiceInit();

}  // namespace common::clar
