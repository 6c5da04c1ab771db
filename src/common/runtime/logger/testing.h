#pragma once

// Fakes for tests of code that logs: the one test logger, whose lines stay
// readable (CapturedLog), a writer whose text stays readable after a logger
// has taken it, a scratch directory, and a logger that writes nothing. The settable clock is
// common/runtime/util/testing.h.

#include <stdlib.h>

#include <filesystem>
#include <memory>
#include <string>

#include "common/io/stream.h"
#include "common/runtime/logger/logger.h"

namespace common::runtime::logger::testing {

// A logger whose lines are kept in memory: at the given threshold, or made
// from a whole configuration (its destination is replaced by the memory).
class CapturedLog {
 public:
  explicit CapturedLog(const LogLevel& level = DEBUG()) : CapturedLog(Named(level)) {}
  explicit CapturedLog(Config config) {
    config.Dest = DISCARD_DEST();
    log_ = std::make_unique<loggerImpl>(config);
    auto writer = std::make_unique<io::StringWriter>();
    writer_ = writer.get();
    log_->SetWriter(std::move(writer));
  }
  Log* get() { return log_.get(); }
  const std::string& text() const { return writer_->str(); }
  // Forgets what was logged so far.
  void clear() { writer_->str().clear(); }

 private:
  static Config Named(const LogLevel& level) {
    Config config;
    config.Name = "kelvane-test";
    config.Level = level;
    return config;
  }
  std::unique_ptr<loggerImpl> log_;
  io::StringWriter* writer_;
};

// Appends everything written to a shared text.
class BufferWriter : public io::WriteCloser {
 public:
  explicit BufferWriter(std::shared_ptr<std::string> buffer) : buffer_(std::move(buffer)) {}
  [[nodiscard]] io::Error Write(std::string_view data) override {
    buffer_->append(data);
    return nullptr;
  }
  [[nodiscard]] io::Error Close() override { return nullptr; }

 private:
  std::shared_ptr<std::string> buffer_;
};

// A fresh directory under TMPDIR (or /tmp), removed with its contents.
class TempDir {
 public:
  TempDir() {
    const char* base = std::getenv("TMPDIR");
    std::string pattern = std::string(base && *base ? base : "/tmp") + "/kelvane-log-XXXXXX";
    path_ = ::mkdtemp(pattern.data()) ? pattern : std::string();
  }
  ~TempDir() {
    std::error_code ec;
    if (!path_.empty()) std::filesystem::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }
  std::string operator/(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

// The process's one logger that writes nothing, for code whose log lines do
// not matter to the check (fuzz targets run it millions of times).
inline loggerImpl* DiscardLogger() {
  static loggerImpl* log = [] {
    Config c;
    c.ServiceName = "FUZZ";
    c.Dest = DISCARD_DEST();
    return new loggerImpl(c);
  }();
  return log;
}

}  // namespace common::runtime::logger::testing
