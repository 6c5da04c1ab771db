#pragma once

// Fakes shared by the collector tests: a logger that keeps its lines and an
// Env that answers from tables instead of running anything.

#include <cerrno>
#include <cstdlib>
#include <ctime>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "common/env/env.h"
#include "common/exception/error.h"
#include "common/io/stream.h"
#include "common/runtime/logger/logger.h"
#include "common/runtime/util/time.h"

namespace kvane::util::testing {

// A logger at the given threshold whose lines are kept in memory.
class CapturedLog {
 public:
  explicit CapturedLog(
      const common::runtime::logger::LogLevel& level = common::runtime::logger::DEBUG()) {
    common::runtime::logger::Config config;
    config.Name = "kelvane-test";
    config.Level = level;
    config.Dest = common::runtime::logger::DISCARD_DEST();
    log_ = std::make_unique<common::runtime::logger::loggerImpl>(config);
    auto writer = std::make_unique<common::io::StringWriter>();
    writer_ = writer.get();
    log_->SetWriter(std::move(writer));
  }
  common::runtime::logger::Log* get() { return log_.get(); }
  const std::string& text() const { return writer_->str(); }

 private:
  std::unique_ptr<common::runtime::logger::loggerImpl> log_;
  common::io::StringWriter* writer_;
};

// Sets the host's time zone (a TZ value such as "XYZ-1", one hour east of
// UTC) for the life of the object and restores the previous one after.
class ScopedTimeZone {
 public:
  explicit ScopedTimeZone(const char* tz) {
    const char* old = std::getenv("TZ");
    had_ = old != nullptr;
    if (had_) old_ = old;
    ::setenv("TZ", tz, 1);
    ::tzset();
  }
  ~ScopedTimeZone() {
    if (had_) {
      ::setenv("TZ", old_.c_str(), 1);
    } else {
      ::unsetenv("TZ");
    }
    ::tzset();
  }
  ScopedTimeZone(const ScopedTimeZone&) = delete;
  ScopedTimeZone& operator=(const ScopedTimeZone&) = delete;

 private:
  bool had_ = false;
  std::string old_;
};

// A clock that always reads the same moment.
class FixedClock : public common::runtime::util::Clock {
 public:
  explicit FixedClock(common::runtime::util::Instant now) : now_(now) {}
  common::runtime::util::Instant Now() const override { return now_; }

 private:
  common::runtime::util::Instant now_;
};

// What a command gives back through ExecuteBash: trimmed output and error.
struct BashAnswer {
  std::string output;
  common::exception::Error err;
};

// Answers ExecuteBash from a table of command lines and GetFileReader from a
// table of file texts; records every command line it is asked to run.
class FakeEnv : public common::env::Env {
 public:
  std::map<std::string, BashAnswer> commands;
  std::map<std::string, std::string> files;
  std::vector<std::string> ran;

  [[nodiscard]] std::pair<std::string, common::exception::Error> ExecuteBash(
      const std::string& command) override {
    ran.push_back(command);
    auto it = commands.find(command);
    if (it == commands.end()) return {"", common::exception::MakeError("exit status 127")};
    return {it->second.output, it->second.err};
  }
  [[nodiscard]] std::pair<common::env::Stream, common::exception::Error> GetCommandReader(
      const std::string&, const std::vector<std::string>&) override {
    return {common::io::NewStringReader(""), common::exception::MakeError("not faked")};
  }
  [[nodiscard]] std::pair<common::env::Stream, common::exception::Error> GetDirectoryFileCount(
      const std::string&, const std::vector<std::vector<std::string>>&) override {
    return {common::io::NewStringReader(""), nullptr};
  }
  [[nodiscard]] std::pair<std::string, common::exception::Error> GetExeDir() override {
    return {"/", nullptr};
  }
  [[nodiscard]] std::pair<common::env::Stream, common::exception::Error> GetFileReader(
      const std::string& path) override {
    auto it = files.find(path);
    if (it == files.end()) {
      return {nullptr, common::exception::MakeOsError("open", path, ENOENT)};
    }
    return {common::io::NewStringReader(it->second), nullptr};
  }
};

}  // namespace kvane::util::testing
