// Request bytes through the listener and the HTTP server: one full Process
// over an in-memory request and response, with handlers that read the body
// and answer from what the request carried. Whatever the bytes, exactly one
// well-formed HTTP/1.1 response must come out; anything else aborts.

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "common/io/stream.h"
#include "common/plugin/protocol/http/server.h"
#include "common/plugin/protocol/http/target.h"
#include "common/pluginUtils/testing.h"
#include "common/runtime/logger/logger.h"
#include "common/runtime/logger/testing.h"
#include "msgl/handler.h"
#include "msgl/listener.h"

namespace {

namespace protocol = common::plugin::protocol;
using common::exception::Error;

// Prints what failed and the whole response to stderr, then aborts so that the fuzzer keeps the
// input as a crash. The string_view carries no terminator, so %.*s bounds the output by its size;
// printing still stops early at an embedded NUL byte.
[[noreturn]] void Violation(const char* what, std::string_view response) {
  std::fprintf(stderr, "malformed response: %s\n--- response ---\n%.*s\n", what,
               static_cast<int>(response.size()), response.data());
  std::abort();
}

// Handlers that exercise what the real ones do with a request (read the whole
// body, decode and merge a configuration, echo request text into headers)
// without running commands or touching files.
class EchoHandler : public model::Handler {
 public:
  // commit is attached to every state response as what it commits on delivery.
  EchoHandler(nlohmann::json* stored, std::function<void()> commit)
      : stored_(stored), commit_(std::move(commit)) {}

  // Reads the whole body, decodes it and merges a non-null update into the shared stored
  // configuration. A read or decode failure goes back as the handler's error, which the listener
  // answers through StatusOfHandlerError. Success is a fixed JSON result carrying the request's
  // X-Request-Id.
  std::pair<std::unique_ptr<protocol::Response>, Error> HandleConfig(
      protocol::Request& r) override {
    std::string body;
    if (Error err = common::io::ReadAll(*r.Body, body)) return {nullptr, err};
    auto [update, err] = msgl::decodeConfigBody(body);
    if (err) return {nullptr, err};
    if (!update.is_null()) msgl::copyMapValue(*stored_, update);
    return {msgl::createResponseBody(std::string(R"({"result":"success"})"), "", "", Id(r)),
            nullptr};
  }

  // Echoes the body as the answer and the request path as its destination, so that request text
  // reaches a response header. The shared commit becomes AfterDelivery, so the entry point can see
  // whether it ran only after a complete delivery.
  std::pair<std::unique_ptr<protocol::Response>, Error> HandleKvane(protocol::Request& r) override {
    std::string body;
    if (Error err = common::io::ReadAll(*r.Body, body)) return {nullptr, err};
    // The request's own path as destination: request text in a response header.
    auto response = msgl::createResponseBody(std::move(body), r.Path, "true", Id(r));
    response->AfterDelivery = commit_;
    return {std::move(response), nullptr};
  }

  // With the route pattern set in the entry point, a path such as /kelvane/uptime/42 captures
  // "/42" as rest; a path without digits leaves rest empty.
  std::pair<std::unique_ptr<protocol::Response>, Error> HandleSystemUptime(
      protocol::Request& r) override {
    std::string rest;
    if (r.PathParams) {
      auto it = r.PathParams->find("rest");
      if (it != r.PathParams->end()) rest = it->second;
    }
    // No body: the 204 form.
    return {msgl::createResponseBody(std::nullopt, rest, "true", Id(r)), nullptr};
  }

 private:
  static std::string Id(const protocol::Request& r) {
    return r.Headers.GetKeyValue(protocol::kHeaderRequestID);
  }
  nlohmann::json* stored_;
  std::function<void()> commit_;
};

// Allows HTAB and every byte from 0x20 up except DEL, so bytes 0x80 to 0xFF pass.
bool IsFieldValueByte(unsigned char c) { return c == '\t' || (c >= 0x20 && c != 0x7f); }

// Checks the response against the HTTP/1.1 message syntax and the protocol's
// own rules; returns the status.
int CheckResponse(const std::string& out, const Error& processErr) {
  if (out.empty()) Violation("nothing written", out);
  size_t eol = out.find("\r\n");
  if (eol == std::string::npos) Violation("no status line", out);
  std::string_view statusLine(out.data(), eol);
  // "HTTP/1.1 " takes indexes 0 to 8, the status digits 9 to 11, a space 12 and the reason phrase
  // from 13 on. For "HTTP/1.1 404 Not Found" the status is 404 and the reason "Not Found" must
  // equal StatusText(404).
  if (statusLine.size() < 13 || !statusLine.starts_with("HTTP/1.1 ") || statusLine[12] != ' ') {
    Violation("bad status line", out);
  }
  int status = 0;
  for (size_t i = 9; i < 12; ++i) {
    if (statusLine[i] < '0' || statusLine[i] > '9') Violation("status is not three digits", out);
    status = status * 10 + (statusLine[i] - '0');
  }
  if (statusLine.substr(13) != common::plugin::protocol::http::StatusText(status)) {
    Violation("reason phrase does not fit the status", out);
  }
  if (status != 200 && status != 204 && status != 404 && status != 500) {
    Violation("status outside 200, 204, 404, 500", out);
  }
  // An error status must come with an error from Process, and a 200 or 204 without one; a failed
  // write of a chosen answer still returns no error.
  if ((status >= 400) != (processErr != nullptr)) {
    Violation("error status and returned error disagree", out);
  }

  size_t pos = eol + 2;
  // The 19 bytes are "Connection: close" with its CRLF, required directly after the status line;
  // any later Connection line fails the framing check below.
  if (out.compare(pos, 19, "Connection: close\r\n") != 0) Violation("no Connection: close", out);
  pos += 19;

  std::string previous;
  int requestIds = 0;
  bool errorCode = false;
  for (;;) {
    eol = out.find("\r\n", pos);
    if (eol == std::string::npos) Violation("header block not closed", out);
    // An empty line ends the header block; pos then still points at that line's CRLF.
    if (eol == pos) break;
    std::string_view line(out.data() + pos, eol - pos);
    pos = eol + 2;
    size_t colon = line.find(": ");
    if (colon == std::string_view::npos) Violation("header line without \": \"", out);
    std::string name(line.substr(0, colon));
    std::string_view value = line.substr(colon + 2);
    if (!common::plugin::protocol::http::ValidHeaderName(name)) Violation("bad header name", out);
    // The comparison is strict, so repeated names pass, while names out of order fail.
    if (name < previous) Violation("headers not sorted by name", out);
    previous = name;
    for (char c : value) {
      if (!IsFieldValueByte(static_cast<unsigned char>(c))) {
        Violation("control character in a header value", out);
      }
    }
    if (!value.empty() && (value.front() == ' ' || value.front() == '\t' || value.back() == ' ' ||
                           value.back() == '\t')) {
      Violation("header value not trimmed", out);
    }
    std::string lower;
    for (char c : name) lower += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (lower == "content-length" || lower == "transfer-encoding" || lower == "trailer" ||
        lower == "connection") {
      Violation("framing header in the header block", out);
    }
    if (name == protocol::kHeaderRequestID) ++requestIds;
    if (name == protocol::kHeaderErrorCode) errorCode = true;
  }
  if (requestIds != 1) Violation("not exactly one X-Request-Id line", out);
  // The body is everything after the blank line, since the framing check allows no Content-Length
  // or Transfer-Encoding header and the close ends the message.
  std::string_view body(out.data() + pos + 2, out.size() - pos - 2);
  if (status == 204 && !body.empty()) Violation("204 with a body", out);
  if (status == 404 && body != "ErrInvalidPluginPath") Violation("404 body", out);
  // Every 4xx or 5xx answer must name its error code in a header, and a 404 body must be exactly
  // that code.
  if (status >= 400 && !errorCode) Violation("error status without error code", out);
  return status;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // These three routes are what the listener registers; the uptime pattern captures optional
  // trailing digits as rest.
  model::KvanePluginConfig cfg;
  cfg.PluginPath.KvaneCollection = "/kelvane";
  cfg.PluginPath.KvaneUptime = "/kelvane/uptime{rest:(/[0-9]+)?}";
  cfg.PluginPath.Configuration = "/kelvane/configuration";

  // The merge target shared by every EchoHandler; it must still be a JSON object after any update.
  nlohmann::json stored = {{"pluginPath", {{"kvaneCollection", "/kelvane"}}},
                           {"urlSuffix", {{"kelvaneCollection", "/kelvane"}}},
                           {"SendSnapshotInSeconds", 3600.0}};

  common::pluginUtils::testing::FakeIOReader ior(
      std::string(reinterpret_cast<const char*>(data), size));
  common::io::StringWriter out;
  common::pluginUtils::testing::FakeIOWriter iow(&out);
  // How much of the response had been written when its commit ran; -1: never.
  long committedAt = -1;
  int commits = 0;
  // Captured by reference, so each handler's copy counts into the same counter and sees the output
  // written so far.
  auto commit = [&] {
    ++commits;
    committedAt = static_cast<long>(out.str().size());
  };
  // stopFd and tcp keep their defaults, so no stop is watched and the Host rule is off; only the
  // browser-header refusal applies.
  auto listener = msgl::NewKvaneListener(
      &cfg, &ior, &iow,
      [&](const model::KvanePluginConfig*) {
        return std::make_shared<EchoHandler>(&stored, commit);
      },
      common::runtime::logger::testing::DiscardLogger());
  auto [ctx, err] = listener->Process();
  const int status = CheckResponse(out.str(), err);
  if (commits > 1) Violation("a response committed twice", out.str());
  // A commit must run at most once, only for a 200, and only when the response is already
  // complete, so the output size at commit time must equal the final size.
  if (commits == 1 && (status != 200 || committedAt != static_cast<long>(out.str().size()))) {
    Violation("a commit ran for an error response or before the response was written", out.str());
  }
  if (!stored.is_object()) Violation("merge left the stored configuration no object", out.str());
  return 0;
}
