#include "common/plugin/protocol/http/server.h"

#include <algorithm>
#include <map>

#include "common/plugin/protocol/http/request_reader.h"
#include "common/plugin/protocol/http/router.h"
#include "common/plugin/protocol/http/target.h"
#include "common/runtime/util/format.h"
#include "common/runtime/util/text.h"

namespace common::plugin::protocol::http {
namespace {

using runtime::util::EqualFoldASCII;
using runtime::util::Errorf;

// The length of the body is never announced (the end of the stream ends it),
// so framing headers from a response must not reach the wire in any spelling.
bool IsFramingHeader(std::string_view name) {
  return EqualFoldASCII(name, "Content-Length") || EqualFoldASCII(name, "Transfer-Encoding") ||
         EqualFoldASCII(name, "Trailer");
}

// One line per value: line breaks become blanks, the ends are trimmed. What
// is left is written as printable ASCII: every other byte (controls, the tab,
// DEL, bytes of non-ASCII text) as \xNN, since values can carry text from
// outside (the request identifier, request text quoted in an error message).
// A value whose written form would pass kMaxHeaderValueBytes is cut so that,
// with its closing " ... (N bytes in all)", it stays within them; N is the
// length of the trimmed value.
std::string CleanHeaderValue(std::string_view value) {
  size_t first = value.find_first_not_of(" \t\r\n");
  if (first == std::string_view::npos) return "";
  size_t last = value.find_last_not_of(" \t\r\n");
  std::string line(value.substr(first, last - first + 1));
  std::replace(line.begin(), line.end(), '\r', ' ');
  std::replace(line.begin(), line.end(), '\n', ' ');
  return runtime::util::EscapedExcerpt(line, kMaxHeaderValueBytes, false);
}

constexpr size_t kBodyPieceBytes = size_t{64} * 1024;

class serverHTTP : public Server {
 public:
  serverHTTP(io::Reader* reader, io::Writer* writer) : reqStream_(reader), resStream_(writer) {}

  void SetReqRespStream(io::Reader* reader, io::Writer* writer) override {
    reqStream_ = reader;
    resStream_ = writer;
  }

  void RegisterRoutes(const std::vector<const Route*>& routes) override {
    if (!muxRouter_) muxRouter_ = std::make_unique<Router>();
    for (const Route* route : routes) {
      size_t entry = muxRouter_->Add(route->Path);
      routeMap_[entry] = route;
    }
  }

  std::pair<std::unique_ptr<Request>, Error> ReceiveRequest() override {
    auto [raw, err] = ReadRequest(reqStream_);
    if (err) return {nullptr, err};
    auto [target, target_err] = ParseTarget(raw.Target);
    if (target_err) return {nullptr, target_err};

    auto request = std::make_unique<Request>();
    request->Path = std::move(target.Path);
    for (auto& [name, value] : raw.Fields) {
      std::string key = CanonicalHeaderKey(name);
      if (key == "Host") {
        request->Host.push_back(std::move(value));
        continue;
      }
      request->Headers.Add(key, std::move(value));
    }
    request->Body = std::move(raw.Body);
    request->Trailer = std::move(raw.Trailer);
    if (muxRouter_) {
      std::map<std::string, std::string> vars;
      if (auto entry = muxRouter_->Match(target.DecodedPath, vars)) {
        request->Route = routeMap_.at(*entry);
        request->PathParams = std::move(vars);
      }
    }
    return {std::move(request), nullptr};
  }

  Error SendResponse(Response& response) override {
    if (response.Status < 100 || response.Status > 999) {
      return Errorf("invalid response status %d", {response.Status});
    }
    std::map<HeaderKey, std::vector<std::string>> headers = response.Headers.map();
    headers[kHeaderRequestID] = {response.TransactionID};
    std::string message = runtime::util::Sprintf("HTTP/1.1 %d %s\r\nConnection: close\r\n",
                                                 {response.Status, StatusText(response.Status)});
    for (const auto& [name, values] : headers) {
      // A name that is not a token could break the header block apart.
      if (IsFramingHeader(name) || !ValidHeaderName(name)) continue;
      for (const std::string& value : values) {
        message += name;
        message += ": ";
        message += CleanHeaderValue(value);
        message += "\r\n";
      }
    }
    message += "\r\n";
    if (!response.Body) return resStream_->Write(message);
    // The body goes out in pieces as it is read: a large answer is never
    // copied whole, once for the body and once more behind the header block.
    // A body that fails within its first piece writes nothing at all.
    // Left uninitialised: zeroing 64 KiB would cost every run more than the
    // rest of a small answer does.
    std::unique_ptr<char[]> piece(new char[kBodyPieceBytes]);
    for (;;) {
      size_t got = 0;
      Error readErr = response.Body->Read(piece.get(), kBodyPieceBytes, got);
      message.append(piece.get(), got);
      if (readErr) return readErr;
      const bool end = got == 0;
      if (message.size() >= kBodyPieceBytes || (end && !message.empty())) {
        if (Error err = resStream_->Write(message)) return err;
        message.clear();
      }
      if (end) return nullptr;
    }
  }

 private:
  io::Reader* reqStream_;
  io::Writer* resStream_;
  std::map<size_t, const Route*> routeMap_;
  std::unique_ptr<Router> muxRouter_;
};

}  // namespace

std::unique_ptr<Server> NewServer(io::Reader* reader, io::Writer* writer) {
  return std::make_unique<serverHTTP>(reader, writer);
}

std::string_view StatusText(int status) {
  switch (status) {
    case 100:
      return "Continue";
    case 101:
      return "Switching Protocols";
    case 102:
      return "Processing";
    case 103:
      return "Early Hints";
    case 200:
      return "OK";
    case 201:
      return "Created";
    case 202:
      return "Accepted";
    case 203:
      return "Non-Authoritative Information";
    case 204:
      return "No Content";
    case 205:
      return "Reset Content";
    case 206:
      return "Partial Content";
    case 207:
      return "Multi-Status";
    case 208:
      return "Already Reported";
    case 226:
      return "IM Used";
    case 300:
      return "Multiple Choices";
    case 301:
      return "Moved Permanently";
    case 302:
      return "Found";
    case 303:
      return "See Other";
    case 304:
      return "Not Modified";
    case 305:
      return "Use Proxy";
    case 307:
      return "Temporary Redirect";
    case 308:
      return "Permanent Redirect";
    case 400:
      return "Bad Request";
    case 401:
      return "Unauthorized";
    case 402:
      return "Payment Required";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 405:
      return "Method Not Allowed";
    case 406:
      return "Not Acceptable";
    case 407:
      return "Proxy Authentication Required";
    case 408:
      return "Request Timeout";
    case 409:
      return "Conflict";
    case 410:
      return "Gone";
    case 411:
      return "Length Required";
    case 412:
      return "Precondition Failed";
    case 413:
      return "Request Entity Too Large";
    case 414:
      return "Request URI Too Long";
    case 415:
      return "Unsupported Media Type";
    case 416:
      return "Requested Range Not Satisfiable";
    case 417:
      return "Expectation Failed";
    case 418:
      return "I'm a teapot";
    case 421:
      return "Misdirected Request";
    case 422:
      return "Unprocessable Entity";
    case 423:
      return "Locked";
    case 424:
      return "Failed Dependency";
    case 425:
      return "Too Early";
    case 426:
      return "Upgrade Required";
    case 428:
      return "Precondition Required";
    case 429:
      return "Too Many Requests";
    case 431:
      return "Request Header Fields Too Large";
    case 451:
      return "Unavailable For Legal Reasons";
    case 500:
      return "Internal Server Error";
    case 501:
      return "Not Implemented";
    case 502:
      return "Bad Gateway";
    case 503:
      return "Service Unavailable";
    case 504:
      return "Gateway Timeout";
    case 505:
      return "HTTP Version Not Supported";
    case 506:
      return "Variant Also Negotiates";
    case 507:
      return "Insufficient Storage";
    case 508:
      return "Loop Detected";
    case 510:
      return "Not Extended";
    case 511:
      return "Network Authentication Required";
    default:
      return "";
  }
}

}  // namespace common::plugin::protocol::http
