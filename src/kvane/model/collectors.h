// Module kvane::model: the collector interfaces (the "Dal"s) the
// orchestrator runs, and their fakes (testing.h). It is neither the
// configuration model (src/model) nor the answer's records (resourceModel).
#pragma once

#include <memory>
#include <utility>
#include <vector>

#include "common/exception/error.h"
#include "resourceModel/kelvane/records.h"

namespace kvane::model {

using common::exception::Error;
namespace rm = resourceModel::kelvane;

// The collector interfaces the orchestrator runs, each with one Info(). Info
// returns an error only when it has no member to give; it logs itself what
// it recovers from, and the orchestrator logs what it returns (OnFailure in
// kvane/kvane.h).

class LastBootDal {
 public:
  virtual ~LastBootDal() = default;
  [[nodiscard]] virtual std::pair<std::shared_ptr<rm::StartupStatus>, Error> Info() = 0;
};

// Returns a whole collection whose Uptime member holds the uptime.
class Uptime {
 public:
  virtual ~Uptime() = default;
  [[nodiscard]] virtual std::pair<std::shared_ptr<rm::KelvaneCollection>, Error> Info() = 0;
};

class LoggedOnUsersDal {
 public:
  virtual ~LoggedOnUsersDal() = default;
  [[nodiscard]] virtual std::pair<std::vector<rm::LoggedOnUser>, Error> Info() = 0;
};

class LastLoggedOnUserDal {
 public:
  virtual ~LastLoggedOnUserDal() = default;
  [[nodiscard]] virtual std::pair<std::shared_ptr<rm::LastLoggedOnUser>, Error> Info() = 0;
};

}  // namespace kvane::model
