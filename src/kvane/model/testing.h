#pragma once

// The collectors of tests.

#include <functional>
#include <memory>
#include <utility>
#include <vector>

#include "kvane/model/collectors.h"

namespace kvane::model::testing {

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
