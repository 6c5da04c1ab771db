#pragma once

#include <memory>
#include <mutex>
#include <string>

#include "common/runtime/logger/config.h"
#include "common/runtime/logger/log.h"
#include "common/runtime/util/time.h"

namespace common::runtime::logger {

// The one implementation of Log. Exposed so that the JSON record pipeline and
// options can reach its fields; components only ever hold a Log.
class loggerImpl : public Log {
 public:
  explicit loggerImpl(const Config& config);

  void Debug(std::string_view txn, std::string_view format, Args args, Loc loc) override;
  void DebugC(Ctx ctx, std::string_view format, Args args, Loc loc) override;
  void DebugWithLevel(std::string_view txn, int depth, std::string_view format, Args args,
                      Loc loc) override;
  void Error(std::string_view txn, std::string_view message, std::string_view format, Args args,
             Loc loc) override;
  void ErrorC(Ctx ctx, std::string_view message, std::string_view format, Args args,
              Loc loc) override;
  void ErrorWithLevel(std::string_view txn, int depth, std::string_view message,
                      std::string_view format, Args args, Loc loc) override;
  void Fatal(std::string_view txn, std::string_view message, std::string_view format, Args args,
             Loc loc) override;
  void FatalC(Ctx ctx, std::string_view message, std::string_view format, Args args,
              Loc loc) override;
  void FatalWithLevel(std::string_view txn, int depth, std::string_view message,
                      std::string_view format, Args args, Loc loc) override;
  io::WriteCloser* GetWriter() override;
  void Info(std::string_view txn, std::string_view format, Args args, Loc loc) override;
  void InfoC(Ctx ctx, std::string_view format, Args args, Loc loc) override;
  void InfoWithLevel(std::string_view txn, int depth, std::string_view format, Args args,
                     Loc loc) override;
  void LogEvent(Ctx ctx, const Event& event, Loc loc) override;
  LogLevel GetLogLevel() override;
  void SetWriter(std::unique_ptr<io::Writer> w) override;
  exception::Error Sync() override;
  void Trace(std::string_view txn, std::string_view format, Args args, Loc loc) override;
  void TraceC(Ctx ctx, std::string_view format, Args args, Loc loc) override;
  void TraceWithLevel(std::string_view txn, int depth, std::string_view format, Args args,
                      Loc loc) override;
  void Warn(std::string_view txn, std::string_view format, Args args, Loc loc) override;
  void WarnC(Ctx ctx, std::string_view format, Args args, Loc loc) override;
  void WarnWithLevel(std::string_view txn, int depth, std::string_view format, Args args,
                     Loc loc) override;
  Log* With(std::initializer_list<Option*> options) override;

  // Replaces the configuration (used by Update): new writer, service record
  // and pipeline; the host name found at creation is kept.
  void Reconfigure(const Config& config);

  Config& config() { return config_; }
  const std::string& hostName() const { return host_name_; }
  // The clock lines are stamped with; tests inject a fixed one.
  void SetClock(std::shared_ptr<util::Clock> clock) { clock_ = std::move(clock); }

 private:
  bool Enabled(const LogLevel& level) const;
  void Emit(const LogLevel& level, std::string_view txn, Ctx ctx, bool use_ctx,
            bool has_message, std::string_view message, std::string_view format, Args args, const Loc& loc,
            int extra_depth);
  void setOutput();

  Config config_;
  std::string host_name_;
  std::mutex mutex_;
  std::unique_ptr<io::WriteCloser> writer_;
  std::shared_ptr<util::Clock> clock_ = util::SystemClock();
};

// Where a log call reports itself: the call site, moved depth callers outwards
// when depth is not 0 (found by walking the stack from the call site).
void SourcePosition(const Loc& loc, int depth, std::string& file, int& line);

}  // namespace common::runtime::logger
