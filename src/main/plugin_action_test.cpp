#include "main/plugin_action.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <csignal>
#include <nlohmann/json.hpp>

#include "common/env/command.h"
#include "common/exception/exception.h"
#include "common/pluginUtils/testing.h"
#include "common/pluginUtils/transaction.h"
#include "common/runtime/logger/logger.h"
#include "common/runtime/logger/testing.h"
#include "config/testing.h"

namespace kelvane_main {
namespace {

namespace logger = common::runtime::logger;

using config::testing::FakeStore;

class FakeListener : public msgl::KvaneListener {
 public:
  FakeListener(std::string id, Error err, common::env::CommandLimits* seen_limits)
      : id_(std::move(id)), err_(std::move(err)), seen_limits_(seen_limits) {}
  std::pair<model::KelvaneContext, Error> Process() override {
    // The commands run from here on: the limits must already be in force.
    *seen_limits_ = common::env::GetCommandLimits();
    model::KelvaneContext ctx;
    ctx.TransactionID = id_;
    return {ctx, err_};
  }

 private:
  std::string id_;
  Error err_;
  common::env::CommandLimits* seen_limits_;
};

// Runs the action with fakes and records what it handed to them.
struct Harness {
  model::KvanePluginConfig stored;
  Error store_err, logger_err, listener_err;
  std::string request_id = "77";

  std::unique_ptr<common::clar::ServiceInit> si = common::clar::NewServiceInit();
  logger::Config seen_logger;
  model::KvanePluginConfig seen_cfg;
  common::pluginUtils::PluginIOReader* seen_reader = nullptr;
  common::pluginUtils::PluginIOWriter* seen_writer = nullptr;
  common::env::CommandLimits seen_limits;
  common::pluginUtils::PluginIOReader* made_reader = nullptr;
  common::pluginUtils::PluginIOWriter* made_writer = nullptr;
  std::chrono::seconds seen_timeout{0}, seen_writer_timeout{0};
  common::io::RunBounds seen_run, seen_writer_run;
  common::io::StringWriter diag;
  // finish_output: what it returns, and when and how often it was called.
  size_t dropped = 0;
  int finished = 0;
  common::io::Clock::time_point finish_deadline;
  std::string log_when_finished;
  std::unique_ptr<logger::testing::CapturedLog> log;
  // What the run has logged so far.
  const std::string& Logged() const { return log->text(); }
  common::io::StringWriter out;
  int stop_fd = -1;

  Error Run(std::vector<std::string> argv) {
    log = std::make_unique<logger::testing::CapturedLog>(logger::Config{});
    ActionDeps deps{
        si.get(),
        std::move(argv),
        [&] { return std::make_shared<FakeStore>(stored, store_err); },
        [&](const logger::Config& c) -> std::pair<logger::Log*, Error> {
          seen_logger = c;
          return {log->get(), logger_err};
        },
        [&](const model::KvanePluginConfig* cfg, common::pluginUtils::PluginIOReader* r,
            common::pluginUtils::PluginIOWriter* w) -> std::unique_ptr<msgl::KvaneListener> {
          seen_cfg = *cfg;
          seen_reader = r;
          seen_writer = w;
          return std::make_unique<FakeListener>(request_id, listener_err, &seen_limits);
        },
        [&](const common::io::RunBounds& run,
            std::chrono::seconds timeout) -> std::unique_ptr<common::pluginUtils::PluginIOReader> {
          seen_run = run;
          seen_timeout = timeout;
          auto r = std::make_unique<common::pluginUtils::testing::FakeIOReader>();
          made_reader = r.get();
          return r;
        },
        [&](const common::io::RunBounds& run,
            std::chrono::seconds timeout) -> std::unique_ptr<common::pluginUtils::PluginIOWriter> {
          seen_writer_run = run;
          seen_writer_timeout = timeout;
          auto w = std::make_unique<common::pluginUtils::testing::FakeIOWriter>(&out);
          made_writer = w.get();
          return w;
        },
        &diag,
        stop_fd,
        [&](common::io::Clock::time_point deadline) {
          ++finished;
          finish_deadline = deadline;
          log_when_finished = Logged();
          return dropped;
        },
    };
    return RunPluginAction(deps);
  }
};

class PluginActionTest : public ::testing::Test {
 protected:
  void TearDown() override {
    common::pluginUtils::SetLogTransactionID("kelvane-plugin");
    common::env::SetCommandLimits(common::env::CommandLimits{});
  }
};

TEST_F(PluginActionTest, SuccessfulRequest) {
  Harness h;
  h.stored.PluginPath.KvaneCollection = "/state";
  h.stored.LogLevel = logger::DEBUG();
  h.stored.MaxLogFileSizeInMB = 7;
  h.stored.OldLogFileToKeep = 3;
  EXPECT_EQ(h.Run({"/opt/p/kelvane-plugin", "/etc/k/cfg.json", "/var/log/k.log", "extra"}),
            nullptr);
  EXPECT_EQ(h.si->GetConfigPath(), "/etc/k/cfg.json");
  EXPECT_EQ(h.si->GetExecutablePath(), "/opt/p");
  EXPECT_EQ(h.seen_cfg.PluginPath.KvaneCollection, "/state");
  EXPECT_NE(h.made_reader, nullptr);
  EXPECT_EQ(h.seen_reader, h.made_reader);
  EXPECT_EQ(h.seen_timeout, std::chrono::seconds(30));
  EXPECT_EQ(h.seen_logger.FileName, "/var/log/k.log");
  EXPECT_EQ(h.seen_logger.MaxSize, 7);
  EXPECT_EQ(h.seen_logger.MaxBackups, 3);
  EXPECT_EQ(h.seen_logger.Level, logger::DEBUG());
  EXPECT_EQ(h.seen_logger.Dest, logger::STDERR_DEST());
  EXPECT_EQ(h.seen_logger.ServiceName, "KELVANE-PLUGIN");
  EXPECT_EQ(h.diag.str(), "");
  EXPECT_EQ(h.Logged(), "");
  EXPECT_EQ(common::pluginUtils::LogTransactionID(), "77");
}

TEST_F(PluginActionTest, FailuresAreReportedAndTheRunGoesOn) {
  Harness h;
  h.request_id = "";
  h.stored.PluginPath.KvaneCollection = "/kelvane";
  h.store_err =
      common::exception::New("ErrKelvanePluginConfig", common::exception::New("JSONFileNotFound"));
  h.logger_err = common::exception::MakeError("bad logger");
  h.listener_err = common::exception::MakeError("ErrInvalidPluginPath");
  EXPECT_EQ(h.Run({"kelvane-plugin"}), nullptr);
  EXPECT_EQ(h.si->GetConfigPath(), "kelvane_agent_plugin_cfg.json");
  EXPECT_EQ(h.seen_logger.FileName, "kelvane_agent_plugin.log");
  EXPECT_TRUE(h.seen_logger.Level.Empty());
  EXPECT_EQ(h.seen_cfg.PluginPath.KvaneCollection, "/kelvane");

  const std::string& diag = h.diag.str();
  ASSERT_EQ(diag.rfind("plugin config error ErrKelvanePluginConfig\n\t\t", 0), 0u) << diag;
  auto inner = diag.find("JSONFileNotFound\n");
  auto update = diag.find("update logger bad logger");
  ASSERT_NE(inner, std::string::npos) << diag;
  ASSERT_NE(update, std::string::npos) << diag;
  EXPECT_LT(inner, update);
  EXPECT_EQ(diag.substr(update), "update logger bad logger");

  // The listener's error is logged under the placeholder of a request
  // without an identifier, never an empty field.
  EXPECT_EQ(common::pluginUtils::LogTransactionID(), common::pluginUtils::kNoTransaction);
  EXPECT_NE(h.Logged().find("Unable to fetch Data Error retrieving kelvane data "
                            "ErrInvalidPluginPath"),
            std::string::npos)
      << h.Logged();
}

TEST_F(PluginActionTest, CommandDeadlineComesFromTheConfiguration) {
  struct Case {
    int64_t configured;
    int64_t want;
  };
  const Case cases[] = {
      {1, 1},
      {2, 2},
      {45, 45},
      {0, model::kDefaultCommandTimeoutInSeconds},
      {-3, model::kDefaultCommandTimeoutInSeconds},
  };
  for (const Case& c : cases) {
    // A value left from the case before must not pass for this one.
    common::env::SetCommandLimits(common::env::CommandLimits{7, 0});
    Harness h;
    h.stored.CommandTimeoutInSeconds = c.configured;
    EXPECT_EQ(h.Run({"kelvane-plugin"}), nullptr);
    EXPECT_EQ(h.seen_limits.TimeoutSeconds, c.want) << c.configured;
    EXPECT_EQ(common::env::GetCommandLimits().MaxOutputBytes, common::env::kDefaultMaxOutputBytes);
  }
}

// One deadline, counted from the start of the action, bounds reading the
// request, every command and writing the response; the stop descriptor goes
// to all three as well.
TEST_F(PluginActionTest, TheRunIsBoundedByTheConfiguredDeadline) {
  using common::io::Clock;
  struct Case {
    int64_t configured;
    int64_t want;
  } cases[] = {{1, 1}, {45, 45}, {0, 30}, {-7, 30}, {INT64_MAX, INT64_MAX}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.configured);
    model::KvanePluginConfig cfg;
    cfg.RequestTimeoutInSeconds = c.configured;
    EXPECT_EQ(RequestTimeout(cfg).count(), c.want);

    Harness h;
    h.stored.RequestTimeoutInSeconds = c.configured;
    h.stop_fd = 42;
    const Clock::time_point before = Clock::now();
    h.Run({"kelvane-plugin"});
    const Clock::time_point after = Clock::now();
    EXPECT_EQ(h.seen_timeout.count(), c.want);
    EXPECT_EQ(h.seen_writer_timeout.count(), c.want);
    EXPECT_EQ(h.seen_reader, h.made_reader);
    EXPECT_EQ(h.seen_writer, h.made_writer);
    if (c.want == INT64_MAX) {
      EXPECT_EQ(h.seen_run.Deadline, Clock::time_point::max());
    } else {
      EXPECT_GE(h.seen_run.Deadline, before + std::chrono::seconds(c.want));
      EXPECT_LE(h.seen_run.Deadline, after + std::chrono::seconds(c.want));
    }
    EXPECT_EQ(h.seen_writer_run.Deadline, h.seen_run.Deadline);
    EXPECT_EQ(h.seen_limits.RunDeadline, h.seen_run.Deadline);
    EXPECT_EQ(h.seen_run.StopFd, 42);
    EXPECT_EQ(h.seen_writer_run.StopFd, 42);
    EXPECT_EQ(h.seen_limits.StopFd, 42);
  }
}

// The signal that stopped the run is named in one log line of its own.
TEST_F(PluginActionTest, AStoppedRunSaysWhichSignalStoppedIt) {
  struct Case {
    int sig;  // 0: no signal
    const char* line;
  } cases[] = {
      {SIGTERM, "Response Failure Run stopped by SIGTERM"},
      {SIGINT, "Response Failure Run stopped by SIGINT"},
      {SIGHUP, "Response Failure Run stopped by SIGHUP"},
      {0, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.sig);
    int fds[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
    if (c.sig != 0) {
      const auto byte = static_cast<unsigned char>(c.sig);
      ASSERT_EQ(::send(fds[1], &byte, 1, 0), 1);
    }
    Harness h;
    h.stop_fd = fds[0];
    h.Run({"kelvane-plugin"});
    const std::string& lines = h.Logged();
    if (c.line) {
      EXPECT_NE(lines.find(c.line), std::string::npos) << lines;
    } else {
      EXPECT_EQ(lines.find("stopped"), std::string::npos) << lines;
    }
    ::close(fds[0]);
    ::close(fds[1]);
  }
}

// The start-up diagnostics quote the configuration file and its path.
// The answer is complete before the held log lines are let out, bounded by
// the run's deadline; the lines standard error did not take are counted last.
TEST_F(PluginActionTest, OutputIsFinishedOnceAfterTheListenerAndDropsAreCounted) {
  for (size_t dropped : {size_t{0}, size_t{1}, size_t{3}}) {
    SCOPED_TRACE(dropped);
    Harness h;
    h.stored.RequestTimeoutInSeconds = 9;
    h.listener_err = common::exception::MakeError("no route");
    h.dropped = dropped;
    const auto before = common::io::Clock::now();
    EXPECT_EQ(h.Run({"p"}), nullptr);
    EXPECT_EQ(h.finished, 1);
    EXPECT_EQ(h.finish_deadline, h.seen_run.Deadline);
    EXPECT_GE(h.finish_deadline, before + std::chrono::seconds(9));
    // Lines of the run are written (held) before, never after the count.
    EXPECT_NE(h.log_when_finished.find("Error retrieving kelvane data"), std::string::npos)
        << h.log_when_finished;
    const std::string after = h.Logged().substr(h.log_when_finished.size());
    if (dropped == 0) {
      EXPECT_EQ(after, "");
    } else {
      const std::string warning = "WARN   " + std::to_string(dropped) + " log lines dropped: ";
      EXPECT_NE(after.find(warning), std::string::npos) << after;
    }
  }
}

TEST_F(PluginActionTest, StartupDiagnosticsAreEscaped) {
  Harness h;
  h.store_err = common::exception::New(
      "ErrKelvanePluginConfig", common::exception::MakeError("open /tmp/x\n\x1b[2J: no such file"));
  h.logger_err = common::exception::MakeError("bad\rlogger");
  h.Run({"kelvane-plugin"});
  const std::string& diag = h.diag.str();
  EXPECT_NE(diag.find("\nopen /tmp/x\\n\\x1b[2J: no such file\n"), std::string::npos) << diag;
  EXPECT_TRUE(diag.ends_with("update logger bad\\rlogger")) << diag;
  EXPECT_EQ(diag.find('\x1b'), std::string::npos) << diag;
}

}  // namespace
}  // namespace kelvane_main
