// Module msgl, the message layer: the listener that registers the routes,
// answers 404, 403 and 500 itself and delivers the response, and the route
// handlers (handler.h). It collects no state; src/kvane does.
#pragma once

#include <functional>
#include <memory>
#include <utility>

#include "common/exception/error.h"
#include "common/pluginUtils/io_providers.h"
#include "model/config.h"
#include "model/context.h"
#include "model/handler.h"

namespace common::runtime::logger {
class Log;
}

namespace msgl {

// Code of the 403 answer to a request that carries a header only browsers
// send (Origin, Sec-Fetch-*).
inline constexpr const char* kErrBrowserRequest = "ErrBrowserRequest";

// The status that answers a handler's error: 403 for a refusal the operator
// chose (kErrConfigurationUpdatesOff), 500 for everything else.
int StatusOfHandlerError(const common::exception::Error& err);

// Registers the state, uptime and configuration routes, receives the one
// request, runs its handler and answers every failure with an error response.
class KvaneListener {
 public:
  virtual ~KvaneListener() = default;
  // Returns the request identifier (always) and the failure, if any.
  [[nodiscard]] virtual std::pair<model::KelvaneContext, common::exception::Error> Process() = 0;
};

// cfg and the providers must outlive the listener.
std::unique_ptr<KvaneListener> GetKvaneListenerFactory(const model::KvanePluginConfig* cfg,
                                                       common::pluginUtils::PluginIOReader* ior,
                                                       common::pluginUtils::PluginIOWriter* iow);

// Makes the handler object of one route; called once per route.
using HandlerMaker =
    std::function<std::shared_ptr<model::Handler>(const model::KvanePluginConfig* cfg)>;

// GetKvaneListenerFactory with the handler maker, the logger and the run's
// stop descriptor given by the caller, so that fakes can stand in for them
// (empty ones mean the real handlers and the process logger; -1 means no
// stop to watch; GetKvaneListenerFactory watches the process's).
//
// A request carrying Origin or a Sec-Fetch-* header is answered 403 with
// kErrBrowserRequest before any route runs, whatever its path.
//
// Once the stop descriptor is readable (a stop signal arrived) the handler's
// answer is dropped, unless the response is Committed (its work is done): the request is answered
// 500 with ErrKvaneMsgListener and the stop as its cause, unless a response was already started,
// and the response's commit (AfterDelivery) never runs. The errors answered and returned are
// bounded (protocol::BoundedError), and the request identifier is escaped and cut where it is
// written (a header value, the log tag), so that text from the request cannot make an answer or a
// log line large.
std::unique_ptr<KvaneListener> NewKvaneListener(const model::KvanePluginConfig* cfg,
                                                common::pluginUtils::PluginIOReader* ior,
                                                common::pluginUtils::PluginIOWriter* iow,
                                                HandlerMaker makeHandler,
                                                common::runtime::logger::Log* log, int stopFd = -1);

}  // namespace msgl
