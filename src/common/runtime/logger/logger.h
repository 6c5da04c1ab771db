// Module common::runtime::logger: the logger behind the Log interface
// (log.h): levels, events, text and JSON formats, destinations. Components
// hold a Log, never this implementation; the held standard-error writer is
// common/io's.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "common/contextutil/context.h"
#include "common/runtime/logger/config.h"
#include "common/runtime/logger/event.h"
#include "common/runtime/logger/log.h"
#include "common/runtime/logger/pipeline.h"
#include "common/runtime/util/time.h"

namespace common::runtime::logger {

// An extra entry added to the Data of every JSON event of a logger.
struct eventData {
  std::shared_ptr<const LogValue> data;  // none: no entry
  std::string key;
};

// The one implementation of Log. Exposed so that the record writers and
// options can reach its fields; components only ever hold a Log.
//
// Text lines go to the writer chosen by the destination (setOutput); JSON
// records go through the pipeline built beside it, which for FILE shares
// that writer. Logging takes no lock: only replacing the writer does, and
// replacing it must not race with logging calls. No call lets an exception
// or a failure reach its caller.
class loggerImpl : public Log {
 public:
  // Takes a private copy of config, stores "-" into an empty Filler, finds
  // the host name, opens the writer and builds the pipeline.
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
  [[nodiscard]] exception::Error Sync() override;
  void Trace(std::string_view txn, std::string_view format, Args args, Loc loc) override;
  void TraceC(Ctx ctx, std::string_view format, Args args, Loc loc) override;
  void TraceWithLevel(std::string_view txn, int depth, std::string_view format, Args args,
                      Loc loc) override;
  void Warn(std::string_view txn, std::string_view format, Args args, Loc loc) override;
  void WarnC(Ctx ctx, std::string_view format, Args args, Loc loc) override;
  void WarnWithLevel(std::string_view txn, int depth, std::string_view format, Args args,
                     Loc loc) override;
  Log* With(std::initializer_list<Option*> options) override;

  // Replaces the configuration (used by Update): new writer (the old one
  // closed), service record and pipeline; the host found at creation stays,
  // and an empty LogFormat stays empty (it means text lines anyway).
  void Reconfigure(const Config& config);

  Config& config() { return config_; }
  const std::string& hostName() const { return host_name_; }
  const Host& host() const { return host_; }
  const Service& service() const { return service_; }
  // The JSON record pipeline; null when it could not be built (MEMORY).
  Pipeline* pipeline() { return pipeline_.get(); }
  const util::Clock& clock() const { return *clock_; }
  // The clock lines and records are stamped with; tests inject a fixed one.
  void SetClock(std::shared_ptr<util::Clock> clock) { clock_ = std::move(clock); }
  void SetEventData(eventData data) { data_ = std::move(data); }
  void SetContext(std::optional<contextutil::Context> ctx) { ctx_ = std::move(ctx); }

 private:
  bool Enabled(const LogLevel& level) const;
  // The output step: text line or JSON record by LogFormat. from_c selects
  // the caller's context and an empty transaction over the logger's own
  // context and txn.
  void output(const LogLevel& level, std::string_view txn, Ctx ctx, bool from_c,
              std::string_view message, const Loc& loc, int extra_depth);
  void emit(const LogLevel& level, std::string_view txn, Ctx ctx, bool from_c, bool has_message,
            std::string_view message, std::string_view format, Args args, const Loc& loc,
            int extra_depth);
  void setOutput();
  void buildPipeline();

  std::shared_ptr<io::WriteCloser> writer_;
  Config config_;
  std::string host_name_;
  Host host_;
  Service service_;
  std::mutex mutex_;
  std::unique_ptr<Pipeline> pipeline_;
  eventData data_;
  std::optional<contextutil::Context> ctx_;
  std::shared_ptr<util::Clock> clock_ = util::SystemClock();
};

// The service record of a configuration (name defaulting to the process name).
Service buildService(Config& config);

// Options for With: an extra Data entry for every JSON event, and a request
// context used by the plain and WithLevel forms' JSON records.
std::unique_ptr<Option> WithEventData(std::string key, std::shared_ptr<const LogValue> value);
std::unique_ptr<Option> WithContext(contextutil::Context ctx);

}  // namespace common::runtime::logger
