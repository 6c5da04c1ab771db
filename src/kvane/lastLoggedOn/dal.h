#pragma once

#include <memory>

#include "kvane/model/collectors.h"

namespace kvane::lastLoggedOn {

// The collector with the host's real command environment and the shared logger.
std::shared_ptr<kvane::model::LastLoggedOnUserDal> GetDal();

}  // namespace kvane::lastLoggedOn
