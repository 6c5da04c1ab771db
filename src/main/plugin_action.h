// Module main: the entry point (main.cpp) and the plug-in action: paths,
// configuration, logger, the run's deadline, then the listener. It answers
// no request itself; src/msgl does.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "common/clar/service_init.h"
#include "common/env/command.h"
#include "common/exception/error.h"
#include "common/io/run_bounds.h"
#include "common/io/stream.h"
#include "common/pluginUtils/io_providers.h"
#include "common/runtime/logger/config.h"
#include "common/runtime/logger/log.h"
#include "config/cfg_service.h"
#include "model/config.h"
#include "msgl/listener.h"

// The entry point's own module; "main" itself cannot name a namespace.
namespace kelvane_main {

using common::exception::Error;

inline constexpr const char* kDefaultConfigPath = "kelvane_agent_plugin_cfg.json";
inline constexpr const char* kDefaultLogPath = "kelvane_agent_plugin.log";
inline constexpr int kConfigIndex = 1;
inline constexpr int kLogIndex = 2;
inline constexpr const char* kServiceName = "KELVANE-PLUGIN";

// The logger the entry point creates before anything else: INFO on standard error.
common::runtime::logger::Config StartupLoggerConfig();
// The logger after the configuration is known; the destination stays standard error.
common::runtime::logger::Config ReconfiguredLoggerConfig(const std::string& log_path,
                                                         const model::KvanePluginConfig& cfg);

// The bounds of every child command under this configuration: its
// CommandTimeoutInSeconds (SetCommandLimits takes a value below 1 for the
// default).
common::env::CommandLimits CommandLimitsFor(const model::KvanePluginConfig& cfg);

// The deadline of the whole run, counted from the start of the action:
// reading the request, collecting (each command gets the lesser of its own
// deadline and the time left) and writing the response. The configuration's
// RequestTimeoutInSeconds, or the default when that is below 1.
std::chrono::seconds RequestTimeout(const model::KvanePluginConfig& cfg);

// The collaborators of the plug-in action; tests replace them.
struct ActionDeps {
  common::clar::ServiceInit* service_init;
  std::vector<std::string> argv;  // the whole argument vector, program path first
  std::function<std::shared_ptr<config::CfgService>()> new_store;
  std::function<std::pair<common::runtime::logger::Log*, Error>(
      const common::runtime::logger::Config&)>
      update_logger;
  std::function<std::unique_ptr<msgl::KvaneListener>(const model::KvanePluginConfig*,
                                                     common::pluginUtils::PluginIOReader*,
                                                     common::pluginUtils::PluginIOWriter*)>
      new_listener;
  // The request and response streams, bounded by the run (its deadline is
  // the second argument after the start of the action).
  std::function<std::unique_ptr<common::pluginUtils::PluginIOReader>(const common::io::RunBounds&,
                                                                     std::chrono::seconds)>
      new_reader;
  std::function<std::unique_ptr<common::pluginUtils::PluginIOWriter>(const common::io::RunBounds&,
                                                                     std::chrono::seconds)>
      new_writer;
  common::io::Writer* diag;  // standard error
  int stop_fd;               // the run's stop descriptor (common/io/run_bounds.h), or -1
  // Called once the listener is done: ends standard output and lets the log
  // lines held back meanwhile out, waiting for standard error until the given
  // deadline at most; returns how many log lines were dropped so far.
  std::function<size_t(common::io::Clock::time_point)> finish_output;
};

// The process's own collaborators.
ActionDeps ProcessDeps();

// Settles the paths, loads the configuration once, sets the command limits
// from it (CommandLimitsFor, bounded by the run), reconfigures the logger and
// runs the listener over the request streams, all of it bounded by the run's
// deadline (RequestTimeout) and stop descriptor; then the request's
// identifier becomes the log tag. A run stopped by a signal logs which one.
// The answer is complete, and standard output closed, before any log line
// may wait for standard error (finish_output); a last line counts the log
// lines that standard error did not take by the run's deadline.
// Failures go to diag or the log: the action always returns no error.
[[nodiscard]] Error RunPluginAction(const ActionDeps& deps);

// The default action of the command-line frame. It ignores the positional
// arguments and reads the process's argument vector.
[[nodiscard]] Error PluginAction(const std::vector<std::string>& positional);

}  // namespace kelvane_main
