#include "msgl/handler.h"

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/env/command.h"
#include "common/exception/exception.h"
#include "common/json/serializer.h"
#include "common/pluginUtils/transaction.h"
#include "common/runtime/logger/registry.h"
#include "common/runtime/util/text.h"
#include "config/cfg_fields.h"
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

Error configFileTooLarge() {
  return MakeError(
      "configuration update refused: the configuration file would be larger than "
      "the limit of " +
      std::to_string(common::json::kMaxFileBytes) + " bytes");
}

// The announced length, when the body is delimited by one: a chunked body's
// length is known only once it has been read.
std::optional<uint64_t> announcedLength(const Request& request) {
  if (!request.Headers.GetKeyValues("Transfer-Encoding").empty()) return std::nullopt;
  std::optional<uint64_t> longest;
  for (const std::string& value : request.Headers.GetKeyValues("Content-Length")) {
    uint64_t n = 0;
    auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), n);
    if (ec == std::errc::result_out_of_range)
      n = UINT64_MAX;
    else if (ec != std::errc() || end != value.data() + value.size())
      continue;
    longest = std::max(longest.value_or(0), n);
  }
  return longest;
}

// Builds the state route's collectors on the first state request only: the
// other routes, and a path no route takes, do not pay for setting them up.
class lazyProvider : public kvane::Provider {
 public:
  // cfg outlives the handler, as it does every route of the run.
  explicit lazyProvider(const model::KvanePluginConfig& cfg) : cfg_(cfg) {}

  kvane::Collected Process(const ::model::KelvaneContext& context) override {
    if (!provider_) provider_ = kvane::Factory(cfg_);
    return provider_->Process(context);
  }

 private:
  const model::KvanePluginConfig& cfg_;
  std::shared_ptr<kvane::Provider> provider_;
};

}  // namespace

std::pair<std::string, Error> readConfigBody(Request& request) {
  if (auto announced = announcedLength(request); announced && *announced > kMaxConfigBodyBytes) {
    return {{},
            MakeError("configuration body of " + std::to_string(*announced) +
                      " bytes refused: the limit is " + std::to_string(kMaxConfigBodyBytes) +
                      " bytes")};
  }
  std::string body;
  if (!request.Body) return {std::move(body), nullptr};
  std::vector<char> chunk(size_t{64} * 1024);
  for (;;) {
    // One byte past the cap is enough to know the body is too large.
    const size_t want = std::min(chunk.size(), kMaxConfigBodyBytes + 1 - body.size());
    size_t got = 0;
    Error err = request.Body->Read(chunk.data(), want, got);
    body.append(chunk.data(), got);
    if (body.size() > kMaxConfigBodyBytes) {
      return {{},
              MakeError("configuration body refused: larger than the limit of " +
                        std::to_string(kMaxConfigBodyBytes) + " bytes")};
    }
    if (err) return {{}, err};
    if (got == 0) return {std::move(body), nullptr};
  }
}

std::pair<nlohmann::json, Error> decodeConfigBody(const std::string& body) {
  nlohmann::json doc;
  // The update's members keep their depth in the merged file, so the text
  // the update alone takes there already bounds the file from below.
  if (Error err =
          common::json::ParseDocument(body, kMaxConfigDepth, doc, common::json::kMaxFileBytes)) {
    if (common::json::IsOverSizeLimit(err)) return {nullptr, configFileTooLarge()};
    return {nullptr, err};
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

nlohmann::json& copyMapValue(nlohmann::json& stored, nlohmann::json&& update) {
  for (auto& [key, value] : update.items()) {
    auto it = stored.find(key);
    if (it != stored.end() && it->is_object() && value.is_object()) {
      copyMapValue(*it, std::move(value));
    } else {
      stored[key] = std::move(value);
    }
  }
  return stored;
}

namespace {

// The member of rec that key names, matched as the record decoder matches
// it: exactly, or else without regard to ASCII letter case.
const common::json::Field* memberNamed(const common::json::Record& rec, std::string_view key) {
  for (const auto& f : rec.fields()) {
    if (f.key() == key) return &f;
  }
  for (const auto& f : rec.fields()) {
    if (common::runtime::util::EqualFoldASCII(f.key(), key)) return &f;
  }
  return nullptr;
}

// Under which key the stored object keeps member f: its one spelling there
// (the record's own when there are several), or the record's spelling when
// it has none. Other spellings of f are removed.
std::string storedSpelling(nlohmann::json& stored, const common::json::Record& rec,
                           const common::json::Field& f) {
  std::vector<std::string> spellings;
  for (auto it = stored.begin(); it != stored.end(); ++it) {
    if (memberNamed(rec, it.key()) == &f) spellings.push_back(it.key());
  }
  if (spellings.empty()) return f.key();
  std::string keep = spellings.front();
  if (std::find(spellings.begin(), spellings.end(), f.key()) != spellings.end()) keep = f.key();
  for (const auto& other : spellings) {
    if (other != keep) stored.erase(other);
  }
  return keep;
}

void mergeIntoRecord(nlohmann::json& stored, nlohmann::json&& update,
                     const common::json::Record& rec) {
  for (auto& [key, value] : update.items()) {
    const common::json::Field* f = memberNamed(rec, key);
    if (f == nullptr) {
      auto it = stored.find(key);
      if (it != stored.end() && it->is_object() && value.is_object()) {
        copyMapValue(*it, std::move(value));
      } else {
        stored[key] = std::move(value);
      }
      continue;
    }
    nlohmann::json& slot = stored[storedSpelling(stored, rec, *f)];
    if (value.is_object() && f->kind() == common::json::Field::Kind::kObject) {
      if (!slot.is_object()) slot = nlohmann::json::object();
      mergeIntoRecord(slot, std::move(value), f->members());
    } else if (value.is_object() && slot.is_object()) {
      copyMapValue(slot, std::move(value));
    } else {
      slot = std::move(value);
    }
  }
}

// The configuration record's members; only their keys and kinds are used.
const common::json::Record& recordMembers() {
  static model::KvanePluginConfig shape;
  static const common::json::Record members =
      common::json::Describe<model::KvanePluginConfig>::Fields(shape);
  return members;
}

const common::json::Field& updatesSwitch() {
  static const common::json::Field* f = memberNamed(recordMembers(), kConfigurationUpdatesKey);
  return *f;
}

// The values doc holds for the configuration's update switch, under any
// spelling the record decoder matches to it.
std::vector<const nlohmann::json*> switchValues(const nlohmann::json& doc) {
  std::vector<const nlohmann::json*> values;
  if (!doc.is_object()) return values;
  for (auto it = doc.begin(); it != doc.end(); ++it) {
    if (memberNamed(recordMembers(), it.key()) == &updatesSwitch()) values.push_back(&*it);
  }
  return values;
}

}  // namespace

nlohmann::json& mergeConfigUpdate(nlohmann::json& stored, nlohmann::json&& update) {
  mergeIntoRecord(stored, std::move(update), recordMembers());
  return stored;
}

Error checkConfigUpdate(const nlohmann::json& update) {
  // The merge stores each member the update names with the update's value,
  // or, where an object meets a stored object, member by member, so the
  // members an update touches in the merged file are exactly the update's own.
  // Decoding the update alone therefore judges what it changes, and a fault
  // elsewhere in the stored file does not block it.
  model::KvanePluginConfig probe;
  if (Error err = common::json::DecodeDocument(&probe, update)) return err;
  // The route may turn itself off, never on: only the operator, by hand,
  // turns updates back on.
  for (const nlohmann::json* value : switchValues(update)) {
    if (!value->is_boolean() || value->get<bool>()) {
      return MakeError(std::string("configuration update refused: ") + kConfigurationUpdatesKey +
                       " may be set to false through this route, never to true; only a change "
                       "by hand turns updates on");
    }
  }
  return nullptr;
}

bool UpdatesOn(const nlohmann::json& stored) {
  for (const nlohmann::json* value : switchValues(stored)) {
    if (!value->is_boolean() || !value->get<bool>()) return false;
  }
  return true;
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
                           std::shared_ptr<config::CfgService> cfgSvc, common::io::RunBounds run)
    : cfg_(cfg),
      log_(log),
      provider_(std::move(provider)),
      uptime_(std::move(uptime)),
      cfgSvc_(std::move(cfgSvc)),
      run_(run) {}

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
  if (cfg_ && !cfg_->ConfigurationUpdates) {
    return {nullptr,
            common::exception::New(kErrConfigurationUpdatesOff,
                                   MakeError("configuration updates are turned off: the operator "
                                             "set configurationUpdates to false; nothing was read "
                                             "or written"))};
  }
  auto [body, rerr] = readConfigBody(request);
  if (rerr) return {nullptr, rerr};
  auto [update, derr] = decodeConfigBody(body);
  if (derr) return {nullptr, derr};
  body = std::string();
  if (Error cerr = checkConfigUpdate(update)) return {nullptr, cerr};

  {
    // Two updates at once must not both merge into the same old file and have
    // the later write drop the earlier update: the lock spans read to write.
    auto [lock, lerr] = cfgSvc_->LockKvanePluginMap(run_);
    if (lerr) return {nullptr, lerr};
    auto [stored, gerr] = cfgSvc_->GetKvanePluginConfMap();
    if (gerr) return {nullptr, gerr};
    if (stored.is_null()) stored = nlohmann::json::object();
    if (!stored.is_object())
      return {nullptr, MakeError("stored configuration is not a JSON object")};
    // The operator may have turned updates off since this run started; the
    // file as it is now, under the lock, decides.
    if (!UpdatesOn(stored)) {
      return {nullptr, common::exception::New(
                           kErrConfigurationUpdatesOff,
                           MakeError("configuration updates are turned off: the configuration "
                                     "file's configurationUpdates is no longer true; nothing "
                                     "was written"))};
    }
    if (!update.is_null()) mergeConfigUpdate(stored, std::move(update));
    // The last point where a stop leaves the file as it was; once the write
    // has begun it runs to its end, and its outcome is the answer.
    if (Error stop = common::io::StopError(run_.StopFd)) return {nullptr, stop};
    if (Error serr = cfgSvc_->SetKvanePluginMap(stored)) {
      if (common::json::IsOverSizeLimit(serr)) return {nullptr, configFileTooLarge()};
      return {nullptr, serr};
    }
    common::json::Release(stored);
  }

  auto response = createResponseBody(std::string(kConfigSuccess), "", "", id);
  response->Committed = true;
  log_->Info(common::pluginUtils::LogTransactionID(), "Received config - operation completed");
  return {std::move(response), nullptr};
}

std::shared_ptr<model::Handler> NewKvaneHandler(const model::KvanePluginConfig* cfg) {
  const common::env::CommandLimits limits = common::env::GetCommandLimits();
  common::io::RunBounds run;
  run.Deadline = limits.RunDeadline;
  run.StopFd = limits.StopFd;
  return std::make_shared<kvaneHandler>(cfg, common::runtime::logger::Get(),
                                        std::make_shared<lazyProvider>(*cfg),
                                        kvane::uptime::GetDal(*cfg), config::NewCfgService(), run);
}

}  // namespace msgl
