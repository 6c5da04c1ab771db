#include "msgl/listener.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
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

using common::runtime::util::EqualFoldASCII;

// Whether a header name is one only a browser sends: Origin, or any
// Sec-Fetch-* (compared without regard to case).
bool isBrowserHeader(std::string_view name) {
  static constexpr std::string_view kFetchPrefix = "Sec-Fetch-";
  return EqualFoldASCII(name, "Origin") ||
         (name.size() >= kFetchPrefix.size() &&
          EqualFoldASCII(name.substr(0, kFetchPrefix.size()), kFetchPrefix));
}

// The first field of the request that only a browser sends, from its header
// block or its body's trailer; empty when there is none.
std::string browserHeader(const protocol::Request& request) {
  for (const auto& [name, values] : request.Headers.map()) {
    if (isBrowserHeader(name)) return name;
  }
  for (const auto& [name, value] : *request.Trailer) {
    if (isBrowserHeader(name)) return name;
  }
  return "";
}

// The name a Host value gives, without its port and a trailing dot, in lower
// case; an IP literal (an IPv6 one in brackets) comes back as "" with
// literal set. A value that is neither a bracketed address nor host[:port]
// comes back whole, so that it matches no allowed name.
std::string hostName(std::string_view value, bool& literal) {
  literal = false;
  if (!value.empty() && value.front() == '[') {
    const size_t close = value.find(']');
    if (close != std::string_view::npos) {
      const std::string inside(value.substr(1, close - 1));
      const std::string_view rest = value.substr(close + 1);
      in6_addr a6{};
      if (::inet_pton(AF_INET6, inside.c_str(), &a6) == 1 &&
          (rest.empty() || rest.front() == ':')) {
        literal = true;
        return "";
      }
    }
    return std::string(value);
  }
  std::string_view name = value;
  if (const size_t colon = name.find(':'); colon != std::string_view::npos) {
    if (name.find(':', colon + 1) != std::string_view::npos) return std::string(value);
    name = name.substr(0, colon);
  }
  if (!name.empty() && name.back() == '.') name.remove_suffix(1);
  std::string out(name);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  in_addr a4{};
  if (::inet_pton(AF_INET, out.c_str(), &a4) == 1) {
    literal = true;
    return "";
  }
  return out;
}

// The first Host value that names a host by a dotted DNS name which allowed
// does not list; empty when there is none. An IP literal, a single-label name
// (localhost) and an empty or absent Host pass: a browser page reaches a
// plug-in served over TCP through a name whose resolution its attacker
// controls, and that takes a dotted name.
std::string foreignHost(const std::vector<std::string>& hosts,
                        const std::vector<std::string>& allowed) {
  for (const std::string& value : hosts) {
    bool literal = false;
    const std::string name = hostName(value, literal);
    if (literal || name.empty() || name.find('.') == std::string::npos) continue;
    bool listed = false;
    for (const std::string& entry : allowed) {
      bool entryLiteral = false;
      if (hostName(entry, entryLiteral) == name) {
        listed = true;
        break;
      }
    }
    if (!listed) return value;
  }
  return "";
}

// Replays a body that was read ahead: its bytes, then the error that ended
// the reading, if any.
class replayReader : public common::io::Reader {
 public:
  replayReader(std::string data, Error err) : data_(std::move(data)), err_(std::move(err)) {}
  Error Read(char* buf, size_t size, size_t& got) override {
    got = std::min(size, data_.size() - pos_);
    std::copy_n(data_.data() + pos_, got, buf);
    pos_ += got;
    if (got == 0 && size > 0 && err_) return err_;
    return nullptr;
  }

 private:
  std::string data_;
  size_t pos_ = 0;
  Error err_;
};

// A chunked body's trailer arrives only behind the body. So that its fields
// count as the header block's do, such a body is read before any route runs,
// up to one byte more than the largest body a route accepts, and handed to
// the route from memory as it came (a longer body as far as it was read).
void readBodyAhead(protocol::Request& request) {
  if (request.Headers.GetKeyValues("Transfer-Encoding").empty()) return;
  std::string data;
  Error err;
  std::vector<char> chunk(size_t{64} * 1024);
  while (data.size() <= kMaxConfigBodyBytes) {
    const size_t want = std::min(chunk.size(), kMaxConfigBodyBytes + 1 - data.size());
    size_t got = 0;
    err = request.Body->Read(chunk.data(), want, got);
    data.append(chunk.data(), got);
    if (err || got == 0) break;
  }
  request.Body = std::make_unique<replayReader>(std::move(data), std::move(err));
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
                int stopFd, bool tcp)
      : ior_(ior),
        iow_(iow),
        server_(protocol::http::NewServer(ior_->GetReader(), iow_->GetWriter())),
        cfg_(cfg),
        log_(log),
        makeHandler_(std::move(makeHandler)),
        stopFd_(stopFd),
        tcp_(tcp) {}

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
    readBodyAhead(*request);
    if (Error err = refusal(*request)) {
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
  // Why a request that only a web page would send is refused, before any
  // route runs, so that nothing is collected, written or recorded for it; no
  // error when it is not refused. A web page must not reach the routes of a
  // plug-in served over TCP: a cross-origin "simple" POST rewriting the
  // configuration, or a page whose own host name was rebound to this host
  // reading the state. Agents send neither browser headers nor a foreign
  // Host; the Host rule holds only over TCP, where a browser can connect.
  // The names are the request's own: bounded like any text from outside.
  Error refusal(const protocol::Request& request) const {
    if (std::string header = browserHeader(request); !header.empty()) {
      return protocol::BoundedError(common::exception::New(
          kErrBrowserRequest,
          common::exception::MakeError("request refused: it carries the browser header " + header +
                                       "; only the agent may call the plug-in")));
    }
    if (!tcp_) return nullptr;
    if (std::string host = foreignHost(request.Host, cfg_->AllowedHostNames); !host.empty()) {
      return protocol::BoundedError(common::exception::New(
          kErrForeignHost,
          common::exception::MakeError(
              "request refused: its Host " + common::runtime::util::Excerpt(host, kMaxHostEcho) +
              " is neither an address of this host nor a name in allowedHostNames")));
    }
    return nullptr;
  }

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
  bool tcp_;
  // Kept for as long as the server may refer to them.
  std::vector<std::shared_ptr<model::Handler>> handlers_;
  std::vector<std::unique_ptr<protocol::Route>> routes_;
};

}  // namespace

int StatusOfHandlerError(const Error& err) {
  return common::exception::CodeOf(err) == kErrConfigurationUpdatesOff ? 403 : 500;
}

bool IsTCPSocket(int fd) {
  sockaddr_storage addr{};
  socklen_t len = sizeof addr;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) return false;
  return addr.ss_family == AF_INET || addr.ss_family == AF_INET6;
}

std::unique_ptr<KvaneListener> NewKvaneListener(const model::KvanePluginConfig* cfg,
                                                common::pluginUtils::PluginIOReader* ior,
                                                common::pluginUtils::PluginIOWriter* iow,
                                                HandlerMaker makeHandler, Log* log, int stopFd,
                                                bool tcp) {
  if (!makeHandler) makeHandler = NewKvaneHandler;
  if (!log) log = common::runtime::logger::Get();
  return std::make_unique<kvaneListener>(cfg, ior, iow, std::move(makeHandler), log, stopFd, tcp);
}

std::unique_ptr<KvaneListener> GetKvaneListenerFactory(const model::KvanePluginConfig* cfg,
                                                       common::pluginUtils::PluginIOReader* ior,
                                                       common::pluginUtils::PluginIOWriter* iow) {
  return NewKvaneListener(cfg, ior, iow, NewKvaneHandler, common::runtime::logger::Get(),
                          common::io::ProcessStopFd(), IsTCPSocket(STDIN_FILENO));
}

}  // namespace msgl
