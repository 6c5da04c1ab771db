#pragma once

// Fakes for tests of code that logs: a settable clock, a writer whose text
// stays readable after the logger has taken it, and a scratch directory.

#include <stdlib.h>

#include <filesystem>
#include <memory>
#include <string>

#include "common/io/stream.h"
#include "common/runtime/util/time.h"

namespace common::runtime::logger::testing {

class ManualClock : public util::Clock {
 public:
  explicit ManualClock(util::Instant t = util::FromUnix(0)) : t_(t) {}
  util::Instant Now() const override { return t_; }
  void Set(util::Instant t) { t_ = t; }
  void AdvanceMillis(int64_t ms) {
    int64_t ns = static_cast<int64_t>(t_.nsec) + ms % 1000 * 1000000;
    t_.sec += ms / 1000 + ns / 1000000000;
    t_.nsec = static_cast<int32_t>(ns % 1000000000);
  }

 private:
  util::Instant t_;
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

}  // namespace common::runtime::logger::testing
