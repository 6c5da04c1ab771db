#include "common/runtime/logger/logger.h"

#include <map>
#include <stdexcept>

#include "common/exception/exception.h"
#include "common/io/held_writer.h"
#include "common/runtime/logger/file_writer.h"
#include "common/runtime/logger/json_format.h"
#include "common/runtime/logger/registry.h"
#include "common/runtime/logger/text_format.h"
#include "common/runtime/util/process.h"

namespace common::runtime::logger {
namespace {

// Wraps a stream so that closing the logger's writer never closes it.
class nopCloser : public io::WriteCloser {
 public:
  explicit nopCloser(std::shared_ptr<io::Writer> w) : w_(std::move(w)) {}
  io::Error Write(std::string_view data) override { return w_->Write(data); }
  io::Error Close() override { return nullptr; }

 private:
  std::shared_ptr<io::Writer> w_;
};

std::shared_ptr<io::Writer> StdoutStream() {
  static const std::shared_ptr<io::Writer> w = io::NewFdWriter(1, false);
  return w;
}
// Standard error as the process holds it while an answer is pending
// (io::ProcessStderr): a log line never waits for the agent to read it.
std::shared_ptr<io::Writer> StderrStream() {
  static const std::shared_ptr<io::Writer> w(&io::ProcessStderr(), [](io::Writer*) {});
  return w;
}

class eventDataOption : public Option {
 public:
  explicit eventDataOption(eventData data) : data_(std::move(data)) {}
  void apply(loggerImpl& logger) override { logger.SetEventData(data_); }

 private:
  eventData data_;
};

class contextOption : public Option {
 public:
  explicit contextOption(contextutil::Context ctx) : ctx_(std::move(ctx)) {}
  void apply(loggerImpl& logger) override { logger.SetContext(ctx_); }

 private:
  contextutil::Context ctx_;
};

}  // namespace

Service buildService(Config& config) {
  Service s;
  s.Name = config.serviceName();
  s.Version = config.ServiceVersion;
  s.Owner = config.ServiceOwner;
  s.BuildNumber = config.BuildNumber;
  s.CommitSHA = config.CommitSHA;
  s.BuildVersion = config.BuildVersion;
  s.Environment = config.CurrentEnvironment;
  return s;
}

std::unique_ptr<Option> WithEventData(std::string key, std::shared_ptr<const LogValue> value) {
  return std::make_unique<eventDataOption>(eventData{std::move(value), std::move(key)});
}

std::unique_ptr<Option> WithContext(contextutil::Context ctx) {
  return std::make_unique<contextOption>(std::move(ctx));
}

loggerImpl::loggerImpl(const Config& config) : config_(config) {
  config_.setLogFormat();
  host_name_ = util::Hostname(config_.filler());
  host_.Name = host_name_;
  service_ = buildService(config_);
  setOutput();
  buildPipeline();
}

void loggerImpl::Reconfigure(const Config& config) {
  config_ = config;
  setOutput();
  service_ = buildService(config_);
  buildPipeline();
}

void loggerImpl::setOutput() {
  std::lock_guard lock(mutex_);
  // The writer being replaced has nowhere to report a failed close to.
  if (writer_) (void)writer_->Close();
  const Destination dest = config_.destination();
  if (dest == STDOUT_DEST()) {
    writer_ = std::make_shared<nopCloser>(StdoutStream());
  } else if (dest == STDERR_DEST()) {
    writer_ = std::make_shared<nopCloser>(StderrStream());
  } else if (dest == FILE_DEST()) {
    RotationSettings s;
    s.path = config_.fileName();
    s.max_bytes = config_.maxSize() * 1048576;
    s.max_backups = config_.maxBackups();
    s.max_age_days = config_.maxAge();
    s.compress = true;
    writer_ = NewRotatingFileWriter(std::move(s));
  } else {
    writer_ = std::make_shared<nopCloser>(std::shared_ptr<io::Writer>(io::NewDiscardWriter()));
  }
}

void loggerImpl::buildPipeline() {
  PipelineSettings settings = DerivePipelineSettings(config_);
  // A pipeline that cannot be built leaves none: its records are dropped.
  pipeline_ = BuildPipeline(settings, writer_).first;
}

bool loggerImpl::Enabled(const LogLevel& level) const {
  return config_.logLevel().order >= level.order;
}

void loggerImpl::output(const LogLevel& level, std::string_view txn, Ctx ctx, bool from_c,
                        std::string_view message, const Loc& loc, int extra_depth) {
  const int depth = static_cast<int>(config_.calldepth()) + extra_depth;
  if (from_c) txn = {};
  if (config_.Format != kFormatJSON) {
    textFormat(*this, loc, depth, txn, level.name, message);
    return;
  }
  std::map<std::string, std::shared_ptr<const LogValue>> data;
  if (data_.data) data[data_.key] = data_.data;
  Ctx record_ctx = from_c ? ctx : (ctx_ ? &*ctx_ : nullptr);
  jsonFormat(*this, loc, depth, level,
             structureLogData(message, data_.data ? &data : nullptr, record_ctx, txn));
}

void loggerImpl::emit(const LogLevel& level, std::string_view txn, Ctx ctx, bool from_c,
                      bool has_message, std::string_view message, std::string_view format,
                      Args args, const Loc& loc, int extra_depth) {
  try {
    // A text line shows its values with control characters and broken UTF-8
    // escaped, so outside text cannot start a forged line or steer a
    // terminal; a JSON record escapes its strings itself.
    const bool escape = config_.Format != kFormatJSON;
    auto format_text = [&](std::string_view f) {
      return escape ? util::SprintfEscaped(f, args) : util::Sprintf(f, args);
    };
    std::string text;
    if (has_message) {
      std::string joined;
      joined.reserve(message.size() + 1 + format.size());
      joined.append(message);
      joined += ' ';
      joined.append(format);
      text = format_text(joined);
    } else {
      text = format_text(format);
    }
    output(level, txn, ctx, from_c, text, loc, extra_depth);
  } catch (...) {
    // A line that cannot be built (memory exhausted, say) is lost, never thrown.
  }
}

#define KELVANE_LEVEL_FORMS(Name, LEVEL)                                                           \
  void loggerImpl::Name(std::string_view txn, std::string_view format, Args args, Loc loc) {       \
    if (Enabled(LEVEL())) emit(LEVEL(), txn, nullptr, false, false, {}, format, args, loc, 0);     \
  }                                                                                                \
  void loggerImpl::Name##C(Ctx ctx, std::string_view format, Args args, Loc loc) {                 \
    if (Enabled(LEVEL())) emit(LEVEL(), {}, ctx, true, false, {}, format, args, loc, 0);           \
  }                                                                                                \
  void loggerImpl::Name##WithLevel(std::string_view txn, int depth, std::string_view format,       \
                                   Args args, Loc loc) {                                           \
    if (Enabled(LEVEL())) emit(LEVEL(), txn, nullptr, false, false, {}, format, args, loc, depth); \
  }

#define KELVANE_MESSAGE_FORMS(Name, LEVEL)                                                         \
  void loggerImpl::Name(std::string_view txn, std::string_view message, std::string_view format,   \
                        Args args, Loc loc) {                                                      \
    if (Enabled(LEVEL())) emit(LEVEL(), txn, nullptr, false, true, message, format, args, loc, 0); \
  }                                                                                                \
  void loggerImpl::Name##C(Ctx ctx, std::string_view message, std::string_view format, Args args,  \
                           Loc loc) {                                                              \
    if (Enabled(LEVEL())) emit(LEVEL(), {}, ctx, true, true, message, format, args, loc, 0);       \
  }                                                                                                \
  void loggerImpl::Name##WithLevel(std::string_view txn, int depth, std::string_view message,      \
                                   std::string_view format, Args args, Loc loc) {                  \
    if (Enabled(LEVEL()))                                                                          \
      emit(LEVEL(), txn, nullptr, false, true, message, format, args, loc, depth);                 \
  }

KELVANE_LEVEL_FORMS(Trace, TRACE)
KELVANE_LEVEL_FORMS(Debug, DEBUG)
KELVANE_LEVEL_FORMS(Info, INFO)
KELVANE_LEVEL_FORMS(Warn, WARN)
KELVANE_MESSAGE_FORMS(Error, ERROR)
KELVANE_MESSAGE_FORMS(Fatal, FATAL)

#undef KELVANE_LEVEL_FORMS
#undef KELVANE_MESSAGE_FORMS

io::WriteCloser* loggerImpl::GetWriter() { return writer_.get(); }

void loggerImpl::LogEvent(Ctx ctx, const Event& event, Loc loc) {
  try {
    LogContent content{event, getResourceFromContext(ctx, "")};
    const LogLevel level{0, event.LogLevel, ""};
    const int depth = static_cast<int>(config_.calldepth());
    if (config_.Format == kFormatJSON) {
      jsonFormat(*this, loc, depth, level, std::move(content));
      return;
    }
    std::string message;
    if (!content.MarshalJSON(message)) {
      message.clear();
      content.FormatTo(message, true);
    }
    textFormat(*this, loc, depth, "", event.LogLevel, message);
  } catch (...) {
    // As for every logging call: the event is lost, the caller goes on.
  }
}

LogLevel loggerImpl::GetLogLevel() { return config_.logLevel(); }

void loggerImpl::SetWriter(std::unique_ptr<io::Writer> w) {
  std::lock_guard lock(mutex_);
  if (writer_) (void)writer_->Close();  // as in setOutput
  writer_ = std::make_shared<nopCloser>(std::shared_ptr<io::Writer>(std::move(w)));
}

exception::Error loggerImpl::Sync() {
  // Without a pipeline no record was ever handed over, so none is pending.
  return pipeline_ ? pipeline_->Sync() : nullptr;
}

Log* loggerImpl::With(std::initializer_list<Option*> options) {
  for (Option* o : options) {
    if (o) o->apply(*this);
  }
  return this;
}

// ---- registry ----

namespace {

std::map<std::string, std::unique_ptr<loggerImpl>>& Registry() {
  // Never destroyed: loggers stay usable while the process exits.
  static auto* registry = [] {
    auto* r = new std::map<std::string, std::unique_ptr<loggerImpl>>();
    Config discard;
    discard.Name = "Discard-Logger";
    discard.Dest = DISCARD_DEST();
    std::string name = discard.name();
    (*r)[name] = std::make_unique<loggerImpl>(discard);
    return r;
  }();
  return *registry;
}

}  // namespace

std::pair<Log*, exception::Error> Create(const Config& config) {
  Config copy = config;
  copy.setLogFormat();
  const std::string name = copy.name();
  auto& reg = Registry();
  if (auto it = reg.find(name); it != reg.end()) {
    return {it->second.get(), util::Errorf("LoggerAlreadyInitialized for name :: %s and File :: %s",
                                           {name, copy.fileName()})};
  }
  auto logger = std::make_unique<loggerImpl>(copy);
  Log* out = logger.get();
  reg[name] = std::move(logger);
  return {out, nullptr};
}

std::pair<Log*, exception::Error> Update(const Config& config) {
  Config copy = config;
  const std::string name = copy.name();
  auto& reg = Registry();
  auto it = reg.find(name);
  if (it == reg.end()) return Create(copy);
  it->second->Reconfigure(copy);
  return {it->second.get(), nullptr};
}

Log* GetViaName(const std::string& requested) {
  const std::string name = requested.empty() ? util::ProcessName() : requested;
  auto& reg = Registry();
  if (auto it = reg.find(name); it != reg.end()) return it->second.get();
  if (name == util::ProcessName()) return Create(Config{}).first;
  throw exception::Failure(util::Sprintf("logger with Name: %s does not exist", {name}));
}

Log* Get() { return GetViaName(util::ProcessName()); }

}  // namespace common::runtime::logger
