#pragma once

// Helpers of the collector tests: the test logger (CapturedLog), a time zone
// held still, host files served from texts, the administrator check
// answered from a list, and history
// outputs without entries. The Env of tests is common/env/testing.h, the
// clock common/runtime/util/testing.h.

#include <cerrno>
#include <cstdlib>
#include <ctime>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "common/io/stream.h"
#include "common/runtime/logger/logger.h"
#include "common/runtime/logger/testing.h"
#include "common/runtime/util/time.h"
#include "kvane/util/host_file.h"
#include "kvane/util/user_util.h"

namespace kvane::util::testing {

// The test logger of every collector test.
using common::runtime::logger::testing::CapturedLog;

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

// The host files of tests: Open serves the text of `files`, or the stream
// `openFile` gives when it is set; a path in neither fails with ENOENT as a
// missing file does. Records every path opened with its cap.
class FakeHostFiles : public HostFiles {
 public:
  std::map<std::string, std::string> files;
  std::function<common::env::Stream(const std::string& path)> openFile;
  std::vector<std::pair<std::string, int64_t>> opened;

  std::pair<common::env::Stream, common::exception::Error> Open(const std::string& path,
                                                                int64_t cap) override {
    opened.emplace_back(path, cap);
    if (openFile) return {openFile(path), nullptr};
    auto it = files.find(path);
    if (it == files.end()) return {nullptr, common::exception::MakeOsError("open", path, ENOENT)};
    return {common::io::NewStringReader(it->second), nullptr};
  }
};

// The administrator check of tests: a user is an administrator when named in
// `admins`, or, when `rule` is set, when the rule says so. Records every name
// checked.
class FakeUserUtil : public UserUtil {
 public:
  explicit FakeUserUtil(std::set<std::string> admins = {}) : admins(std::move(admins)) {}
  explicit FakeUserUtil(std::function<bool(const std::string&)> rule) : rule(std::move(rule)) {}

  bool CheckIsAdmin(const std::string& user) override {
    checked.push_back(user);
    return rule ? rule(user) : admins.count(user) > 0;
  }

  std::set<std::string> admins;
  std::function<bool(const std::string&)> rule;
  std::vector<std::string> checked;
};

// A history command's output that holds no entry: nothing, or only the lines
// about the history file itself, also as a child running in the agent's
// locale prints them. Whatever a history parser looks for, it finds nothing.
struct EntrylessHistory {
  const char* name;
  std::string output;
};
inline const std::vector<EntrylessHistory>& EntrylessHistories() {
  static const std::vector<EntrylessHistory> outputs = {
      {"Empty", ""},
      {"ClosingLineOnly", "wtmp begins Tue May 20 00:00:00 2025"},
      {"ClosingLineAfterBlankLine", "\nwtmp begins Tue May 20 00:00:00 2025\n"},
      {"OtherHistoryFile", "btmp begins Mon Mar  4 10:00:00 2024"},
      {"RotatedFileOnly", "wtmp.1 begins Fri Mar  1 00:00:01 2024"},
      // The database-backed last: its closing line and its empty database,
      // which older releases name by its path.
      {"DatabaseClosingOnly", "wtmpdb begins Mon Mar  4 10:00:00 2024"},
      {"DatabaseEmpty", "wtmpdb has no entries"},
      {"DatabasePathEmpty", "/var/lib/wtmpdb/wtmp.db has no entries"},
      // Translated closing lines tell when the file begins, not of an entry.
      {"GermanClosingOnly", "wtmp beginnt Mon Mar  4 10:00:00 2024"},
      {"FrenchClosingOnly", "wtmp commence Mon Mar  4 10:00:00 2024"},
      {"PolishClosingOnly", "wtmp zaczyna się Mon Mar  4 10:00:00 2024"},
  };
  return outputs;
}

}  // namespace kvane::util::testing
