#include "msgl/listener.h"

#include <array>
#include <new>
#include <string>
#include <vector>

#include "common/exception/exception.h"
#include "common/io/run_bounds.h"
#include "common/plugin/protocol/http/server.h"
#include "common/pluginUtils/transaction.h"
#include "common/runtime/logger/registry.h"
#include "common/runtime/util/text.h"
#include "msgl/handler.h"

namespace msgl {
namespace {

namespace protocol = common::plugin::protocol;
using common::exception::Error;
using common::pluginUtils::LogTransactionID;
using common::runtime::logger::Log;

// The first header of the request that only a browser sends: Origin, or any
// Sec-Fetch-* (names are canonical here, compared without regard to case all
// the same); empty when there is none.
std::string browserHeader(const protocol::Headers& headers) {
  static constexpr std::string_view kFetchPrefix = "Sec-Fetch-";
  for (const auto& [name, values] : headers.map()) {
    if (common::runtime::util::EqualFoldASCII(name, "Origin")) return name;
    if (name.size() >= kFetchPrefix.size() &&
        common::runtime::util::EqualFoldASCII(std::string_view(name).substr(0, kFetchPrefix.size()),
                                              kFetchPrefix)) {
      return name;
    }
  }
  return "";
}

// The route's answer, or its failure as an error: a handler that runs out of
// memory (or throws for any other reason) gets the 500 answer like any
// failed handler, once the unwinding has given back what it held.
std::pair<std::unique_ptr<protocol::Response>, Error> handleGuarded(protocol::Request& request) {
  try {
    return request.Route->Handle(request);
  } catch (const std::bad_alloc&) {
    return {nullptr, common::exception::MakeError("out of memory")};
  } catch (const std::exception& e) {
    return {nullptr, common::exception::MakeError(e.what())};
  } catch (...) {
    return {nullptr, common::exception::MakeError("unknown exception")};
  }
}

class kvaneListener : public KvaneListener {
  // Writing the answer can run out of memory too; it is then a failed write.
  Error sendGuarded(protocol::Response& response) {
    try {
      return server_->SendResponse(response);
    } catch (const std::bad_alloc&) {
      return common::exception::MakeError("out of memory");
    }
  }

 public:
  kvaneListener(const model::KvanePluginConfig* cfg, common::pluginUtils::PluginIOReader* ior,
                common::pluginUtils::PluginIOWriter* iow, HandlerMaker makeHandler, Log* log,
                int stopFd)
      : ior_(ior),
        iow_(iow),
        server_(protocol::http::NewServer(ior_->GetReader(), iow_->GetWriter())),
        cfg_(cfg),
        log_(log),
        makeHandler_(std::move(makeHandler)),
        stopFd_(stopFd) {}

  std::pair<model::KelvaneContext, Error> Process() override {
    registerRoutes();
    auto [request, recvErr] = server_->ReceiveRequest();

    model::KelvaneContext ctx;
    if (request) {
      ctx.TransactionID = request->Headers.GetKeyValue(protocol::kHeaderRequestID);
      if (ctx.TransactionID.empty()) ctx.TransactionID = request->TransactionID;
      // It comes back as a header, escaped and cut as every header value is,
      // and tags every later log line (pluginUtils::LogTag).
    }

    if (recvErr || !request) {
      Error err = protocol::BoundedError(common::exception::New("ErrKvaneMsgListener", recvErr));
      sendErrorResponse(500, nullptr, err, ctx.TransactionID);
      return {ctx, err};
    }
    // Browsers send these and agents do not: a web page must not reach the
    // routes through a plug-in served over TCP (a cross-origin "simple" POST
    // rewriting the configuration, a rebound host name reading the state).
    // Refused before any route runs: nothing is collected, written or
    // recorded.
    if (std::string header = browserHeader(request->Headers); !header.empty()) {
      // The name is the request's own: bounded like any text from outside.
      Error err = protocol::BoundedError(common::exception::New(
          kErrBrowserRequest,
          common::exception::MakeError("request refused: it carries the browser header " + header +
                                       "; only the agent may call the plug-in")));
      sendErrorResponse(403, nullptr, err, ctx.TransactionID);
      return {ctx, err};
    }
    if (!request->Route) {
      Error err = common::exception::MakeError("ErrInvalidPluginPath");
      sendErrorResponse(404, nullptr, err, ctx.TransactionID);
      return {ctx, err};
    }

    auto [response, handleErr] = handleGuarded(*request);
    // A stopped run's answer is not trusted: its commands were cut short.
    // Nothing of it is delivered or committed.
    // An answer whose work is already done (a configuration renamed into
    // place) is the truth whatever comes after it, and goes out.
    const bool committed = !handleErr && response && response->Committed;
    if (Error stop = committed ? nullptr : common::io::StopError(stopFd_)) {
      Error err = common::exception::New("ErrKvaneMsgListener", stop);
      sendErrorResponse(500, nullptr, err, ctx.TransactionID);
      return {ctx, err};
    }
    // A handler that gives neither a response nor an error has failed too;
    // answering it like any other failure keeps the agent from getting nothing.
    if (!handleErr && !response) {
      handleErr = common::exception::MakeError("handler returned no response");
    }
    if (handleErr) {
      handleErr = protocol::BoundedError(handleErr);
      sendErrorResponse(StatusOfHandlerError(handleErr), nullptr, handleErr, ctx.TransactionID);
      return {ctx, handleErr};
    }

    // The answer is already chosen; a failed write can only be recorded. What
    // the response commits (the state recorded as reported) waits until the
    // agent has it whole: after a failed write the next run reports again.
    // A stop that came while writing leaves the state unrecorded as well.
    if (Error sendErr = sendGuarded(*response)) {
      log_->Error(LogTransactionID(), "Unable to fetch Data", "Process method failed: Reason %+v",
                  {protocol::BoundedError(sendErr)});
    } else if (response->AfterDelivery && !common::io::StopError(stopFd_)) {
      response->AfterDelivery();
    }
    return {ctx, nullptr};
  }

 private:
  // Paths are taken from the configuration as it stands now, each route with
  // a handler object of its own.
  void registerRoutes() {
    using HandleOp = std::pair<std::unique_ptr<protocol::Response>, Error> (model::Handler::*)(
        protocol::Request&);
    const std::array<std::pair<std::string, HandleOp>, 3> table = {{
        {cfg_->PluginPath.KvaneCollection, &model::Handler::HandleKvane},
        {cfg_->PluginPath.KvaneUptime, &model::Handler::HandleSystemUptime},
        {cfg_->PluginPath.Configuration, &model::Handler::HandleConfig},
    }};
    std::vector<const protocol::Route*> added;
    for (const auto& entry : table) {
      const HandleOp op = entry.second;
      std::shared_ptr<model::Handler> handler = getHandler(cfg_);
      handlers_.push_back(handler);
      routes_.push_back(std::make_unique<protocol::Route>());
      protocol::Route& route = *routes_.back();
      route.Path = entry.first;
      route.Handle = [handler, op](protocol::Request& request) {
        return ((*handler).*op)(request);
      };
      added.push_back(&route);
    }
    server_->RegisterRoutes(added);
  }

  void sendErrorResponse(protocol::ResponseStatus status,
                         std::unique_ptr<protocol::Response> response, const Error& err,
                         const std::string& id) {
    if (!response) response = std::make_unique<protocol::Response>();
    response->Headers.SetKeyValue(protocol::kHeaderRequestID, id);
    response->TransactionID = id;
    log_->Error(LogTransactionID(), "Unable to fetch Data", "Response failure: Status %d",
                {status});
    response->SetError(status, err);
    if (Error sendErr = sendGuarded(*response)) {
      log_->Error(LogTransactionID(), "Unable to fetch Data", "Response failure: Reason %+v",
                  {protocol::BoundedError(sendErr)});
    }
  }

  std::shared_ptr<model::Handler> getHandler(const model::KvanePluginConfig* cfg) {
    return makeHandler_(cfg);
  }

  common::pluginUtils::PluginIOReader* ior_;
  common::pluginUtils::PluginIOWriter* iow_;
  std::unique_ptr<protocol::Server> server_;
  const model::KvanePluginConfig* cfg_;
  Log* log_;
  HandlerMaker makeHandler_;
  int stopFd_;
  // Kept for as long as the server may refer to them.
  std::vector<std::shared_ptr<model::Handler>> handlers_;
  std::vector<std::unique_ptr<protocol::Route>> routes_;
};

}  // namespace

int StatusOfHandlerError(const Error& err) {
  return common::exception::CodeOf(err) == kErrConfigurationUpdatesOff ? 403 : 500;
}

std::unique_ptr<KvaneListener> NewKvaneListener(const model::KvanePluginConfig* cfg,
                                                common::pluginUtils::PluginIOReader* ior,
                                                common::pluginUtils::PluginIOWriter* iow,
                                                HandlerMaker makeHandler, Log* log, int stopFd) {
  if (!makeHandler) makeHandler = NewKvaneHandler;
  if (!log) log = common::runtime::logger::Get();
  return std::make_unique<kvaneListener>(cfg, ior, iow, std::move(makeHandler), log, stopFd);
}

std::unique_ptr<KvaneListener> GetKvaneListenerFactory(const model::KvanePluginConfig* cfg,
                                                       common::pluginUtils::PluginIOReader* ior,
                                                       common::pluginUtils::PluginIOWriter* iow) {
  return NewKvaneListener(cfg, ior, iow, NewKvaneHandler, common::runtime::logger::Get(),
                          common::io::ProcessStopFd());
}

}  // namespace msgl
