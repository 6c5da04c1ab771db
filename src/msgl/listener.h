#pragma once

#include <memory>
#include <utility>

#include "common/exception/error.h"
#include "common/pluginUtils/io_providers.h"
#include "model/config.h"
#include "model/context.h"

namespace msgl {

// Registers the state, uptime and configuration routes, receives the one
// request, runs its handler and answers every failure with an error response.
class KvaneListener {
 public:
  virtual ~KvaneListener() = default;
  // Returns the request identifier (always) and the failure, if any.
  virtual std::pair<model::KelvaneContext, common::exception::Error> Process() = 0;
};

// cfg and the providers must outlive the listener.
std::unique_ptr<KvaneListener> GetKvaneListenerFactory(const model::KvanePluginConfig* cfg,
                                                       common::pluginUtils::PluginIOReader* ior,
                                                       common::pluginUtils::PluginIOWriter* iow);

}  // namespace msgl
