// Module common::plugin::protocol: the request, response, header and route
// types of the plug-in protocol, and the Server interface that answers one
// request. HTTP itself is in http/; the routes' handlers are in src/msgl.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "common/exception/error.h"
#include "common/io/stream.h"

namespace common::plugin::protocol {

using exception::Error;
using HeaderKey = std::string;

// Header names of the plugin protocol.
inline constexpr char kHeaderRequestID[] = "X-Request-Id";
inline constexpr char kHeaderContentType[] = "Content-Type";
inline constexpr char kHeaderBrokerPath[] = "Corvexa-Plugin-Broker-Path";
inline constexpr char kHeaderPersistData[] = "Corvexa-Plugin-Persist-Data";
inline constexpr char kHeaderErrorCode[] = "Corvexa-Plugin-Error-Code";

// Header fields by exact (case-sensitive) name, each with all its values.
class Headers {
 public:
  // First value under key, or "" when absent or empty.
  std::string GetKeyValue(const HeaderKey& key) const;
  // All values under key; empty when absent.
  std::vector<std::string> GetKeyValues(const HeaderKey& key) const;
  void SetKeyValue(const HeaderKey& key, std::string value);
  void SetKeyValues(const HeaderKey& key, std::vector<std::string> values);
  void Add(const HeaderKey& key, std::string value) { map_[key].push_back(std::move(value)); }

  const std::map<HeaderKey, std::vector<std::string>>& map() const { return map_; }

 private:
  std::map<HeaderKey, std::vector<std::string>> map_;
};

using Parameters = std::map<std::string, std::vector<std::string>>;
using ResponseStatus = int;

struct Route;

struct Request {
  std::string Path;  // target as re-serialised: path, and "?query" when given
  protocol::Headers Headers;
  std::unique_ptr<io::Reader> Body;  // never null; empty stream when no body
  Parameters Params;
  const protocol::Route* Route = nullptr;  // matched route, or none
  std::optional<std::map<std::string, std::string>> PathParams;
  std::string TransactionID;
  // The Host header's values in order of arrival; Headers never holds Host.
  std::vector<std::string> Host;
  // The fields of a chunked body's trailer, names as sent, in order of
  // arrival; filled once Body has been read to its end. Never null.
  std::shared_ptr<std::vector<std::pair<std::string, std::string>>> Trailer =
      std::make_shared<std::vector<std::pair<std::string, std::string>>>();
};

struct Response {
  protocol::Headers Headers;
  std::unique_ptr<io::Reader> Body;  // null means an empty body
  ResponseStatus Status = 200;
  std::string TransactionID;  // written as "X-Request-Id"
  // What the response commits once it has been written whole, such as
  // recording the state it reports as delivered. Whoever sends the response
  // runs it only after a write without error, and never after a failed or
  // partial one; empty when there is nothing to commit.
  std::function<void()> AfterDelivery;
  // The handler's work is already done and cannot be taken back (a
  // configuration renamed into place): the answer reports it even when the
  // run is asked to stop afterwards.
  bool Committed = false;

  // Turns this into an error response: status, "Corvexa-Plugin-Error-Code"
  // (the error's message, a coded error's code), "Content-Type: text/plain",
  // body the detailed (%+v) form, plus the Base64 of any old body. Given no
  // error, the code header is empty and the body reads "<nil>". The error is
  // taken as BoundedError gives it, so text from outside quoted in it stays
  // an excerpt. An error response delivers nothing, so AfterDelivery is
  // dropped.
  void SetError(ResponseStatus status, const Error& err);
};

// err with the texts in it cut to excerpts (runtime::util::Excerpt): a coded
// error's code and, all the way down, its causes' codes and messages; call
// stacks are kept. Text from outside (a request body quoted by a parse error,
// say) then cannot make an error response or a log line large. A coded error
// stays a coded error with its own call stack; err itself comes back when
// nothing in it is too long, and null for null.
[[nodiscard]] Error BoundedError(const Error& err);

using HandleRoute = std::function<std::pair<std::unique_ptr<Response>, Error>(Request&)>;

struct Route {
  std::string Path;  // path template
  HandleRoute Handle;
};

class Server {
 public:
  virtual ~Server() = default;
  [[nodiscard]] virtual std::pair<std::unique_ptr<Request>, Error> ReceiveRequest() = 0;
  // Routes must outlive the server; later calls add behind earlier ones.
  virtual void RegisterRoutes(const std::vector<const Route*>& routes) = 0;
  [[nodiscard]] virtual Error SendResponse(Response& response) = 0;
  virtual void SetReqRespStream(io::Reader* reader, io::Writer* writer) = 0;
};

}  // namespace common::plugin::protocol
