#include "common/runtime/logger/logger.h"

#include <map>
#include <stdexcept>

#include "common/exception/exception.h"
#include "common/runtime/logger/event.h"
#include "common/runtime/logger/file_writer.h"
#include "common/runtime/logger/registry.h"
#include "common/runtime/logger/text_format.h"
#include "common/runtime/util/process.h"

namespace common::runtime::logger {
namespace {

// Wraps a stream so that closing the logger's writer never closes it.
class nopCloser : public io::WriteCloser {
 public:
  explicit nopCloser(io::Writer* w, std::unique_ptr<io::Writer> owned = nullptr)
      : w_(w), owned_(std::move(owned)) {}
  io::Error Write(std::string_view data) override { return w_->Write(data); }
  io::Error Close() override { return nullptr; }

 private:
  io::Writer* w_;
  std::unique_ptr<io::Writer> owned_;
};

io::Writer* StdoutStream() {
  static auto w = io::NewFdWriter(1, false);
  return w.get();
}
io::Writer* StderrStream() {
  static auto w = io::NewFdWriter(2, false);
  return w.get();
}

}  // namespace

void SourcePosition(const Loc& loc, int depth, std::string& file, int& line) {
  file = loc.file_name();
  line = static_cast<int>(loc.line());
  if (depth == 0) return;
  auto pcs = exception::CaptureStack(0, 64);
  for (size_t i = 0; i < pcs.size(); ++i) {
    std::string fn, f;
    int l = 0;
    if (!exception::ResolveFrame(pcs[i], fn, f, l)) continue;
    if (l != line || f != file) continue;
    long target = static_cast<long>(i) + depth;
    if (target < 0) target = 0;
    if (static_cast<size_t>(target) >= pcs.size() ||
        !exception::ResolveFrame(pcs[static_cast<size_t>(target)], fn, file, line)) {
      file.clear();
      line = 0;
    }
    return;
  }
}

loggerImpl::loggerImpl(const Config& config) : config_(config) {
  config_.setLogFormat();
  host_name_ = util::Hostname(config_.filler());
  setOutput();
}

void loggerImpl::Reconfigure(const Config& config) {
  config_ = config;
  setOutput();
}

void loggerImpl::setOutput() {
  std::lock_guard lock(mutex_);
  if (writer_) writer_->Close();
  const Destination& dest = config_.destination();
  if (dest == STDOUT_DEST()) {
    writer_ = std::make_unique<nopCloser>(StdoutStream());
  } else if (dest == STDERR_DEST()) {
    writer_ = std::make_unique<nopCloser>(StderrStream());
  } else if (dest == FILE_DEST()) {
    RotationSettings s;
    s.path = config_.fileName();
    s.max_bytes = config_.maxSize() * 1048576;
    s.max_backups = config_.maxBackups();
    s.max_age_days = config_.maxAge();
    writer_ = NewRotatingFileWriter(std::move(s));
  } else {
    auto discard = io::NewDiscardWriter();
    io::Writer* raw = discard.get();
    writer_ = std::make_unique<nopCloser>(raw, std::move(discard));
  }
}

bool loggerImpl::Enabled(const LogLevel& level) const {
  return config_.logLevel().order >= level.order;
}

void loggerImpl::Emit(const LogLevel& level, std::string_view txn, Ctx /*ctx*/, bool use_ctx,
                      bool has_message, std::string_view message, std::string_view format, Args args,
                      const Loc& loc, int extra_depth) {
  std::string text;
  if (has_message) {
    std::string joined;
    joined.reserve(message.size() + 1 + format.size());
    joined.append(message);
    joined += ' ';
    joined.append(format);
    text = util::Sprintf(joined, args);
  } else {
    text = util::Sprintf(format, args);
  }
  std::string file;
  int line = 0;
  SourcePosition(loc, static_cast<int>(config_.calldepth()) + extra_depth, file, line);
  std::string out = BuildTextLine(clock_->Now(), host_name_, config_.serviceName(),
                                  use_ctx ? std::string_view() : txn, file, line, level.name,
                                  text);
  if (writer_) writer_->Write(out);
}

#define KELVANE_LEVEL_FORMS(Name, LEVEL)                                                       \
  void loggerImpl::Name(std::string_view txn, std::string_view format, Args args, Loc loc) {    \
    if (Enabled(LEVEL())) Emit(LEVEL(), txn, nullptr, false, false, {}, format, args, loc, 0);         \
  }                                                                                            \
  void loggerImpl::Name##C(Ctx ctx, std::string_view format, Args args, Loc loc) {             \
    if (Enabled(LEVEL())) Emit(LEVEL(), {}, ctx, true, false, {}, format, args, loc, 0);               \
  }                                                                                            \
  void loggerImpl::Name##WithLevel(std::string_view txn, int depth, std::string_view format,   \
                                   Args args, Loc loc) {                                       \
    if (Enabled(LEVEL())) Emit(LEVEL(), txn, nullptr, false, false, {}, format, args, loc, depth);     \
  }

#define KELVANE_MESSAGE_FORMS(Name, LEVEL)                                                     \
  void loggerImpl::Name(std::string_view txn, std::string_view message, std::string_view format, \
                        Args args, Loc loc) {                                                  \
    if (Enabled(LEVEL())) Emit(LEVEL(), txn, nullptr, false, true, message, format, args, loc, 0);    \
  }                                                                                            \
  void loggerImpl::Name##C(Ctx ctx, std::string_view message, std::string_view format,         \
                           Args args, Loc loc) {                                               \
    if (Enabled(LEVEL())) Emit(LEVEL(), {}, ctx, true, true, message, format, args, loc, 0);          \
  }                                                                                            \
  void loggerImpl::Name##WithLevel(std::string_view txn, int depth, std::string_view message,  \
                                   std::string_view format, Args args, Loc loc) {              \
    if (Enabled(LEVEL())) Emit(LEVEL(), txn, nullptr, false, true, message, format, args, loc, depth); \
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

void loggerImpl::LogEvent(Ctx, const Event&, Loc) {}

LogLevel loggerImpl::GetLogLevel() { return config_.logLevel(); }

void loggerImpl::SetWriter(std::unique_ptr<io::Writer> w) {
  std::lock_guard lock(mutex_);
  if (writer_) writer_->Close();
  io::Writer* raw = w.get();
  writer_ = std::make_unique<nopCloser>(raw, std::move(w));
}

exception::Error loggerImpl::Sync() { return nullptr; }

Log* loggerImpl::With(std::initializer_list<Option*> options) {
  for (Option* o : options) {
    if (o) o->apply(*this);
  }
  return this;
}

// ---- registry ----

namespace {

std::map<std::string, std::unique_ptr<loggerImpl>>& Registry() {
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
    return {it->second.get(),
            util::Errorf("LoggerAlreadyInitialized for name :: %s and File :: %s",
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
  throw std::runtime_error(util::Sprintf("logger with Name: %s does not exist", {name}));
}

Log* Get() { return GetViaName(util::ProcessName()); }

}  // namespace common::runtime::logger
