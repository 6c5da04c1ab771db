// Module msgl, the message layer: the listener that registers the routes,
// answers 404, 403 and 500 itself and delivers the response, and the route
// handlers (handler.h). It collects no state; src/kvane does.
#pragma once

#include <cstddef>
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
// Code of the 403 answer to a request served over TCP whose Host names this
// host by a dotted DNS name the configuration does not allow.
inline constexpr const char* kErrForeignHost = "ErrForeignHost";
// A Host quoted in the answer is cut to about this many bytes.
inline constexpr size_t kMaxHostEcho = 128;

// Whether fd is a TCP socket (IPv4 or IPv6): the plug-in is then served over
// the network, where a browser can reach it, not through the agent's pipes
// or a Unix socket.
bool IsTCPSocket(int fd);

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
// A request carrying Origin or a Sec-Fetch-* header, in its header block or
// in its chunked body's trailer, is answered 403 with kErrBrowserRequest
// before any route runs, whatever its path; so, when tcp is set (standard
// input is a TCP socket), is one whose Host names a dotted DNS name that
// cfg's AllowedHostNames does not list, with kErrForeignHost. Names match
// without regard to letter case, port or a trailing dot; IP literals,
// single-label names and no Host at all pass. A chunked body is read before
// any route runs (up to one byte more than the largest body a route takes)
// so that its trailer is seen first; the route reads it from memory.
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
                                                common::runtime::logger::Log* log, int stopFd = -1,
                                                bool tcp = false);

}  // namespace msgl
