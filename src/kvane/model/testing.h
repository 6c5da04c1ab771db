#pragma once

// The collectors of tests.

#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "kvane/model/collectors.h"

namespace kvane::model::testing {

// A host command as tests/fixtures/commands.tsv lists it.
struct HostCommand {
  std::string line;     // as the collector runs it through bash -c
  std::string key;      // the fixture key the stubs answer it from
  std::string program;  // the program the line starts
  bool first = false;   // started ahead of the collectors; else a fallback
};

// The rows of the list at path, in its order; empty when it cannot be read.
inline std::vector<HostCommand> ReadHostCommands(const std::string& path) {
  std::vector<HostCommand> rows;
  std::ifstream in(path);
  std::string text;
  while (std::getline(in, text)) {
    if (text.empty() || text[0] == '#') continue;
    std::vector<std::string> cols;
    size_t start = 0;
    for (size_t tab; (tab = text.find('\t', start)) != std::string::npos; start = tab + 1) {
      cols.push_back(text.substr(start, tab - start));
    }
    cols.push_back(text.substr(start));
    if (cols.size() != 4) continue;
    rows.push_back({cols[0], cols[1], cols[2], cols[3] == "first"});
  }
  return rows;
}

// The result as a collector hands it over. The last logged-on user is a
// fresh record on every call, as the real collector gives it: the
// orchestrator completes it in place.
template <typename Result>
Result Handed(const Result& result) {
  return result;
}
inline std::shared_ptr<rm::LastLoggedOnUser> Handed(
    const std::shared_ptr<rm::LastLoggedOnUser>& result) {
  return result ? std::make_shared<rm::LastLoggedOnUser>(*result) : nullptr;
}

// Answers Info with result and err, after calling onInfo when it is set (a
// test notes the order of the calls there, or throws from it).
template <typename Interface, typename Result>
class FakeCollector : public Interface {
 public:
  Result result{};
  Error err;
  std::function<void()> onInfo;

  std::pair<Result, Error> Info() override {
    if (onInfo) onInfo();
    return {Handed(result), err};
  }
};

using FakeBoot = FakeCollector<LastBootDal, std::shared_ptr<rm::StartupStatus>>;
using FakeLast = FakeCollector<LastLoggedOnUserDal, std::shared_ptr<rm::LastLoggedOnUser>>;
using FakeUsers = FakeCollector<LoggedOnUsersDal, std::vector<rm::LoggedOnUser>>;
using FakeUptime = FakeCollector<Uptime, std::shared_ptr<rm::KelvaneCollection>>;

}  // namespace kvane::model::testing
