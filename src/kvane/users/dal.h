#pragma once

#include <memory>

#include "kvane/model/collectors.h"

namespace kvane::users {

// The collector with the host's real command environment and the shared logger.
std::shared_ptr<kvane::model::LoggedOnUsersDal> GetDal();

}  // namespace kvane::users
