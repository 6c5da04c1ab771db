#include "msgl/handler.h"

#include <nlohmann/json.hpp>

#include "common/pluginUtils/transaction.h"
#include "common/runtime/logger/registry.h"
#include "kvane/uptime/dal.h"
#include "resourceModel/kelvane/json.h"

namespace msgl {
namespace {

namespace protocol = common::plugin::protocol;
using common::exception::MakeError;
using model::Error;
using model::Request;
using model::Response;

constexpr const char* kSuffixCollection = "kelvaneCollection";
constexpr const char* kSuffixUptime = "kelvaneUptime";
constexpr const char* kPersist = "true";
constexpr const char* kContentType = "text/json";
constexpr const char* kConfigSuccess = "{\"result\":\"success\"}";

// Unlike the listener, the handlers do not fall back to the request's own
// TransactionID: a request without the header gets an empty identifier.
std::string RequestID(const Request& request) {
  return request.Headers.GetKeyValue(protocol::kHeaderRequestID);
}

// Thrown from the parser callback to stop at the depth limit before the
// document grows any deeper.
struct TooDeep {};

const char* TypeName(const nlohmann::json& v) {
  switch (v.type()) {
    case nlohmann::json::value_t::array:
      return "array";
    case nlohmann::json::value_t::string:
      return "string";
    case nlohmann::json::value_t::boolean:
      return "bool";
    default:
      return "number";
  }
}

// nlohmann prefixes its messages with an internal id ("[json.exception.x.y] ").
std::string DecoderMessage(const std::string& what) {
  if (!what.empty() && what[0] == '[') {
    if (size_t end = what.find("] "); end != std::string::npos) return what.substr(end + 2);
  }
  return what;
}

}  // namespace

std::pair<nlohmann::json, Error> decodeConfigBody(const std::string& body) {
  auto callback = [](int depth, nlohmann::json::parse_event_t event, nlohmann::json& parsed) {
    if (event == nlohmann::json::parse_event_t::object_start ||
        event == nlohmann::json::parse_event_t::array_start) {
      // depth counts the containers already open around this one.
      if (depth >= kMaxConfigDepth) throw TooDeep{};
    } else if (event == nlohmann::json::parse_event_t::value && parsed.is_number() &&
               !parsed.is_number_float()) {
      parsed = parsed.get<double>();
    }
    return true;
  };
  nlohmann::json doc;
  try {
    doc = nlohmann::json::parse(body, callback);
  } catch (const TooDeep&) {
    return {nullptr, MakeError("exceeded max depth")};
  } catch (const nlohmann::json::exception& e) {
    return {nullptr, MakeError(DecoderMessage(e.what()))};
  }
  if (!doc.is_object() && !doc.is_null()) {
    return {nullptr,
            MakeError(std::string("cannot unmarshal ") + TypeName(doc) + " into a JSON object")};
  }
  return {std::move(doc), nullptr};
}

nlohmann::json& copyMapValue(nlohmann::json& stored, const nlohmann::json& update) {
  for (const auto& [key, value] : update.items()) {
    auto it = stored.find(key);
    if (it != stored.end() && it->is_object() && value.is_object()) {
      copyMapValue(*it, value);
    } else {
      // Also where a stored object meets a non-object: the update's value is
      // the newer intent, so it replaces the object whole.
      stored[key] = value;
    }
  }
  return stored;
}

std::unique_ptr<Response> createResponseBody(std::optional<std::string> body,
                                             const std::string& brokerPath,
                                             const std::string& persist,
                                             const std::string& requestID) {
  auto response = std::make_unique<Response>();
  const bool hasBody = body.has_value();
  if (hasBody) response->Body = common::io::NewStringReader(std::move(*body));
  response->Headers.SetKeyValue(protocol::kHeaderContentType, kContentType);
  if (!brokerPath.empty()) response->Headers.SetKeyValue(protocol::kHeaderBrokerPath, brokerPath);
  if (!persist.empty()) response->Headers.SetKeyValue(protocol::kHeaderPersistData, persist);
  response->Headers.SetKeyValue(protocol::kHeaderRequestID, requestID);
  response->TransactionID = requestID;
  response->Status = hasBody ? 200 : 204;
  return response;
}

std::pair<std::string, Error> marshalJSON(const resourceModel::kelvane::KelvaneCollection& value) {
  return resourceModel::kelvane::MarshalIndent(value);
}

kvaneHandler::kvaneHandler(const model::KvanePluginConfig* cfg, common::runtime::logger::Log* log,
                           std::shared_ptr<kvane::Provider> provider,
                           std::shared_ptr<kvane::model::Uptime> uptime,
                           std::shared_ptr<config::CfgService> cfgSvc)
    : cfg_(cfg),
      log_(log),
      provider_(std::move(provider)),
      uptime_(std::move(uptime)),
      cfgSvc_(std::move(cfgSvc)) {}

std::string kvaneHandler::urlSuffix(const std::string& kind) const {
  if (!cfg_) return "";
  auto it = cfg_->URLSuffix.find(kind);
  return it == cfg_->URLSuffix.end() ? "" : it->second;
}

std::pair<std::unique_ptr<Response>, Error> kvaneHandler::HandleKvane(Request& request) {
  const std::string id = RequestID(request);
  ::model::KelvaneContext context;
  context.TransactionID = id;
  // An error wins over a collection: the uptime is part of the state, so a
  // state without it is not answered as a success.
  auto [collection, err, afterDelivery] = provider_->Process(context);
  if (err) return {nullptr, err};
  std::optional<std::string> body;
  if (collection) {
    auto [text, merr] = marshalJSON(*collection);
    if (merr) return {nullptr, merr};
    body = std::move(text);
  }
  auto response = createResponseBody(std::move(body), urlSuffix(kSuffixCollection), kPersist, id);
  // The collection counts as reported only once this response has reached
  // the agent; whoever writes it runs the commit then.
  if (collection) response->AfterDelivery = std::move(afterDelivery);
  return {std::move(response), nullptr};
}

std::pair<std::unique_ptr<Response>, Error> kvaneHandler::HandleSystemUptime(Request& request) {
  const std::string id = RequestID(request);
  auto [collection, err] = uptime_->Info();
  if (err) return {nullptr, err};
  std::optional<std::string> body;
  if (collection && collection->Uptime) {
    auto [text, merr] = marshalJSON(*collection);
    if (merr) return {nullptr, merr};
    body = std::move(text);
  }
  return {createResponseBody(std::move(body), urlSuffix(kSuffixUptime), kPersist, id), nullptr};
}

std::pair<std::unique_ptr<Response>, Error> kvaneHandler::HandleConfig(Request& request) {
  const std::string id = RequestID(request);
  std::string body;
  if (Error err = common::io::ReadAll(*request.Body, body)) return {nullptr, err};
  auto [update, derr] = decodeConfigBody(body);
  if (derr) return {nullptr, derr};

  {
    // Two updates at once must not both merge into the same old file and have
    // the later write drop the earlier update: the lock spans read to write.
    auto [lock, lerr] = cfgSvc_->LockKvanePluginMap();
    if (lerr) return {nullptr, lerr};
    auto [stored, gerr] = cfgSvc_->GetKvanePluginConfMap();
    if (gerr) return {nullptr, gerr};
    if (stored.is_null()) stored = nlohmann::json::object();
    if (!stored.is_object())
      return {nullptr, MakeError("stored configuration is not a JSON object")};
    if (!update.is_null()) copyMapValue(stored, update);
    if (Error serr = cfgSvc_->SetKvanePluginMap(stored)) return {nullptr, serr};
  }

  auto response = createResponseBody(std::string(kConfigSuccess), "", "", id);
  log_->Info(common::pluginUtils::LogTransactionID(), "Received config - operation completed");
  return {std::move(response), nullptr};
}

std::shared_ptr<model::Handler> NewKvaneHandler(const model::KvanePluginConfig* cfg) {
  return std::make_shared<kvaneHandler>(cfg, common::runtime::logger::Get(), kvane::Factory(),
                                        kvane::uptime::GetDal(), config::NewCfgService());
}

}  // namespace msgl
