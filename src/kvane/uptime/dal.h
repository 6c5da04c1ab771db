#pragma once

#include <memory>

#include "kvane/model/collectors.h"

namespace kvane::uptime {

// The collector with the host's real command environment and the shared logger.
std::shared_ptr<kvane::model::Uptime> GetDal();

}  // namespace kvane::uptime
