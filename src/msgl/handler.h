#pragma once

#include <memory>

#include "model/config.h"
#include "model/handler.h"

namespace msgl {

// A new route handler object holding the configuration, the shared logger, a
// state provider, the uptime collector and a configuration store.
std::shared_ptr<model::Handler> NewKvaneHandler(const model::KvanePluginConfig* cfg);

}  // namespace msgl
