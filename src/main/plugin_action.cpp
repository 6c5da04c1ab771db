#include "main/plugin_action.h"

#include <unistd.h>

#include "common/env/command.h"
#include "common/io/held_writer.h"
#include "common/pluginUtils/transaction.h"
#include "common/runtime/logger/registry.h"
#include "common/runtime/util/format.h"
#include "common/runtime/util/process.h"

namespace kelvane_main {
namespace {

namespace logger = common::runtime::logger;
using common::runtime::util::SprintfEscaped;

}  // namespace

logger::Config StartupLoggerConfig() {
  logger::Config c;
  c.MaxSize = 10;
  c.MaxBackups = 5;
  c.ServiceName = kServiceName;
  c.Level = logger::INFO();
  c.Dest = logger::STDERR_DEST();
  return c;
}

logger::Config ReconfiguredLoggerConfig(const std::string& log_path,
                                        const model::KvanePluginConfig& cfg) {
  logger::Config c;
  c.FileName = log_path;
  c.MaxSize = cfg.MaxLogFileSizeInMB;
  c.MaxBackups = cfg.OldLogFileToKeep;
  c.ServiceName = kServiceName;
  c.Level = cfg.LogLevel;  // an unset level is read as INFO by the logger
  c.Dest = logger::STDERR_DEST();
  return c;
}

// A missing member and a value below 1 mean the same deadline.
static_assert(model::kDefaultCommandTimeoutInSeconds == common::env::kDefaultCommandTimeoutSeconds);

common::env::CommandLimits CommandLimitsFor(const model::KvanePluginConfig& cfg) {
  common::env::CommandLimits limits;
  limits.TimeoutSeconds = cfg.CommandTimeoutInSeconds;
  return limits;
}

std::chrono::seconds RequestTimeout(const model::KvanePluginConfig& cfg) {
  return std::chrono::seconds(cfg.RequestTimeoutInSeconds < 1
                                  ? model::kDefaultRequestTimeoutInSeconds
                                  : cfg.RequestTimeoutInSeconds);
}

ActionDeps ProcessDeps() {
  return ActionDeps{
      common::clar::GetServiceInit(),
      common::runtime::util::CommandLine(),
      [] { return config::NewCfgService(); },
      [](const logger::Config& c) { return logger::Update(c); },
      [](const model::KvanePluginConfig* cfg, common::pluginUtils::PluginIOReader* r,
         common::pluginUtils::PluginIOWriter* w) {
        return msgl::GetKvaneListenerFactory(cfg, r, w);
      },
      [](const common::io::RunBounds& run, std::chrono::seconds timeout) {
        return std::make_unique<common::pluginUtils::StandardIOReaderImpl>(run, timeout);
      },
      [](const common::io::RunBounds& run, std::chrono::seconds timeout) {
        return std::make_unique<common::pluginUtils::StandardIOWriterImpl>(run, timeout);
      },
      &common::io::ProcessStderr(),
      common::io::ProcessStopFd(),
      [](common::io::Clock::time_point deadline) {
        common::pluginUtils::CloseStandardOutput();
        common::io::ProcessStderr().Release(deadline);
        return common::io::ProcessStderr().Dropped();
      },
  };
}

Error RunPluginAction(const ActionDeps& deps) {
  const common::io::Clock::time_point start = common::io::Clock::now();
  deps.service_init->SetupOsArgs(kDefaultConfigPath, kDefaultLogPath, deps.argv, kConfigIndex,
                                 kLogIndex);

  // The record is kept whether or not it came with an error: it carries the
  // defaults and whatever did decode.
  auto [cfg, cfg_err] = deps.new_store()->GetKvanePluginConfig();
  // The configuration's error texts quote the file's contents and its path.
  // Standard error is the last place to report to: a failed write is let go.
  if (cfg_err) (void)deps.diag->Write(SprintfEscaped("plugin config error %v", {cfg_err}));
  const std::chrono::seconds timeout = RequestTimeout(cfg);
  common::io::RunBounds run;
  run.Deadline = common::io::DeadlineAfter(start, timeout);
  run.StopFd = deps.stop_fd;
  common::env::CommandLimits limits = CommandLimitsFor(cfg);
  limits.RunDeadline = run.Deadline;
  limits.StopFd = run.StopFd;
  common::env::SetCommandLimits(limits);

  auto [log, log_err] =
      deps.update_logger(ReconfiguredLoggerConfig(deps.service_init->GetLogFilePath(), cfg));
  if (log_err) (void)deps.diag->Write(SprintfEscaped("update logger %v", {log_err}));
  if (log == nullptr) log = logger::Get();

  auto reader = deps.new_reader(run, timeout);
  auto writer = deps.new_writer(run, timeout);
  auto listener = deps.new_listener(&cfg, reader.get(), writer.get());
  auto [ctx, err] = listener->Process();
  common::pluginUtils::SetLogTransactionID(ctx.TransactionID);
  if (err) {
    log->Error(common::pluginUtils::LogTransactionID(), "Unable to fetch Data",
               "Error retrieving kelvane data %+v", {err});
  }
  if (const int sig = common::io::StopSignal(deps.stop_fd)) {
    log->Error(common::pluginUtils::LogTransactionID(), "Response Failure", "Run stopped by %s",
               {common::io::SignalName(sig)});
  }
  if (deps.finish_output) {
    if (const size_t dropped = deps.finish_output(run.Deadline)) {
      log->Warn(common::pluginUtils::LogTransactionID(),
                "%d log lines dropped: standard error took them neither in time nor in memory",
                {static_cast<unsigned long long>(dropped)});
    }
  }
  return nullptr;
}

Error PluginAction(const std::vector<std::string>& /*positional*/) {
  return RunPluginAction(ProcessDeps());
}

}  // namespace kelvane_main
