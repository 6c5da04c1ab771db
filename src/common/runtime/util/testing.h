#pragma once

// The clock of tests.

#include <cstdint>

#include "common/runtime/util/time.h"

namespace common::runtime::util::testing {

// A clock that reads what the test set: the start instant, then whatever Set
// or AdvanceMillis made it.
class ManualClock : public Clock {
 public:
  explicit ManualClock(Instant t = FromUnix(0)) : t_(t) {}
  Instant Now() const override { return t_; }
  void Set(Instant t) { t_ = t; }
  void AdvanceMillis(int64_t ms) {
    int64_t ns = static_cast<int64_t>(t_.nsec) + ms % 1000 * 1000000;
    t_.sec += ms / 1000 + ns / 1000000000;
    t_.nsec = static_cast<int32_t>(ns % 1000000000);
  }

 private:
  Instant t_;
};

}  // namespace common::runtime::util::testing
