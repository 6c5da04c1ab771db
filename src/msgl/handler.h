#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include <nlohmann/json_fwd.hpp>

#include "common/io/run_bounds.h"
#include "common/json/serializer.h"
#include "common/runtime/logger/log.h"
#include "config/cfg_service.h"
#include "kvane/kvane.h"
#include "kvane/model/collectors.h"
#include "model/config.h"
#include "model/handler.h"
#include "resourceModel/kelvane/records.h"

namespace msgl {

// Code of the refusal of a configuration update while the operator has
// turned updates off (configurationUpdates false); answered with 403.
inline constexpr const char* kErrConfigurationUpdatesOff = "ErrConfigurationUpdatesOff";
// The configuration member that switches updates through the route on.
inline constexpr const char* kConfigurationUpdatesKey = "configurationUpdates";

// A new route handler object holding the configuration (not null; it must
// outlive the handler), the shared logger, a state provider set up from the
// configuration on the first state request, the uptime collector, a
// configuration store and the run's bounds (deadline and stop descriptor, as
// start-up set them for the commands of the run).
std::shared_ptr<model::Handler> NewKvaneHandler(const model::KvanePluginConfig* cfg);

// The route handlers. Each returns either a response or its collaborator's
// error unchanged; the listener answers an error with status 500.
class kvaneHandler : public model::Handler {
 public:
  // cfg must outlive the handler; only its URLSuffix is read.
  kvaneHandler(const model::KvanePluginConfig* cfg, common::runtime::logger::Log* log,
               std::shared_ptr<kvane::Provider> provider,
               std::shared_ptr<kvane::model::Uptime> uptime,
               std::shared_ptr<config::CfgService> cfgSvc, common::io::RunBounds run = {});

  // Merges the JSON object of the body into the stored configuration file.
  // Refused with kErrConfigurationUpdatesOff, before anything is read, when
  // the configuration turns updates off, and again, under the update lock
  // and before anything is written, when the stored file no longer holds
  // configurationUpdates true (UpdatesOn). The wait for the update lock ends
  // at the run's deadline or stop; a stop noticed before the write leaves
  // the file as it was. A response comes back Committed: once the file is
  // replaced, the answer reports it.
  [[nodiscard]] std::pair<std::unique_ptr<model::Response>, model::Error> HandleConfig(
      model::Request& request) override;
  // The host's state: 200 with the collection, or 204 when nothing is to be
  // reported. A 200 response carries, as its AfterDelivery, the recording of
  // the collection as reported.
  [[nodiscard]] std::pair<std::unique_ptr<model::Response>, model::Error> HandleKvane(
      model::Request& request) override;
  // The uptime: 200 with the uptime collection, or 204 when it has no uptime.
  [[nodiscard]] std::pair<std::unique_ptr<model::Response>, model::Error> HandleSystemUptime(
      model::Request& request) override;

 private:
  std::string urlSuffix(const std::string& kind) const;

  const model::KvanePluginConfig* cfg_;
  common::runtime::logger::Log* log_;
  std::shared_ptr<kvane::Provider> provider_;
  std::shared_ptr<kvane::model::Uptime> uptime_;
  std::shared_ptr<config::CfgService> cfgSvc_;
  common::io::RunBounds run_;
};

// A response with "Content-Type: text/json", the broker-path and persist
// headers when those are not empty, and the request identifier; status 200
// with a body, 204 without one.
std::unique_ptr<model::Response> createResponseBody(std::optional<std::string> body,
                                                    const std::string& brokerPath,
                                                    const std::string& persist,
                                                    const std::string& requestID);

// The response-body JSON of a collection: three-blank indentation, closing
// newline, '<', '>' and '&' unescaped.
[[nodiscard]] std::pair<std::string, model::Error> marshalJSON(
    const resourceModel::kelvane::KelvaneCollection& value);

// Merges update into stored in place and returns stored. Objects merge member
// by member at every depth; any other value of update (array, text, number,
// boolean, null) replaces the stored one whole, also a stored object.
nlohmann::json& copyMapValue(nlohmann::json& stored, const nlohmann::json& update);
// The same merge, moving the update's values instead of copying them.
nlohmann::json& copyMapValue(nlohmann::json& stored, nlohmann::json&& update);

// The merge of a configuration update: copyMapValue, except that a key naming
// a member of the configuration record in another letter case (as the record
// decoder matches keys) is merged into that member, under the spelling the
// stored file already uses for it (or the record's own spelling when it has
// none), and further spellings of the member in the stored file are dropped.
// So the value the record decodes afterwards is the one the update sent. Keys
// of no member, and the keys inside a map member, merge as copyMapValue does.
nlohmann::json& mergeConfigUpdate(nlohmann::json& stored, nlohmann::json&& update);

// Nesting deeper than this is refused by the configuration decoder, as it is
// in the stored file.
inline constexpr int kMaxConfigDepth = common::json::kMaxNestingDepth;
// Largest configuration body accepted.
inline constexpr size_t kMaxConfigBodyBytes = size_t{4} << 20;

// Reads the request body of a configuration update. A body larger than
// kMaxConfigBodyBytes is refused: before anything is read when its
// Content-Length announces it, else at the first byte beyond the limit, so no
// more than the limit and one byte is ever held. A read error comes back
// unchanged.
[[nodiscard]] std::pair<std::string, model::Error> readConfigBody(model::Request& request);

// Decodes a configuration body in one linear pass: exactly one JSON document
// apart from white space, an object or null (null gives null: nothing to
// merge), nested at most kMaxConfigDepth deep, and refused as soon as its own
// members, written into the configuration file, would pass the file's limit
// (the members it repeats count each time). Whole numbers keep their exact
// value (int64 or uint64); numbers with a fraction or exponent, or too large
// for 64 bits, are doubles.
[[nodiscard]] std::pair<nlohmann::json, model::Error> decodeConfigBody(const std::string& body);

// Refuses an update that sets a member the configuration record could not
// read back (a wrong type, a number out of range, a list beyond its caps),
// with the record decoder's message, and one that sets configurationUpdates
// to anything but false: the route may turn itself off, never on. Unknown
// members pass. Members of the stored file that the update does not touch
// are not judged.
model::Error checkConfigUpdate(const nlohmann::json& update);

// Whether a stored configuration leaves updates through the route on: every
// member that the record decoder would read as configurationUpdates (in any
// letter case) holds JSON true, or there is none. Fails closed: "false", 0
// or null turn updates off as false does.
bool UpdatesOn(const nlohmann::json& stored);

}  // namespace msgl
