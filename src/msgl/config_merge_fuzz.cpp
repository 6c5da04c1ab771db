// The configuration route's update: a stored configuration file and a request
// body, separated by the first zero byte (without one, the whole input is the
// body over a typical stored file). The body is decoded as the route decodes
// it and merged into the stored map; the merge must follow its rules at every
// depth, and the merged map must survive the file's write and read unchanged,
// whole numbers with their exact value and kind. The route's verdict on the
// update must agree with the record read of the merged configuration: over a
// stored file that the record reads cleanly, an accepted update leaves a file
// that reads cleanly, and a refused one would have left a merged map that
// does not. The route's own merge (a key in another letter case goes to the
// member it names) must make every value the update sends take effect.

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "common/io/stream.h"
#include "common/json/serializer.h"
#include "common/runtime/util/text.h"
#include "config/cfg_fields.h"
#include "model/config.h"
#include "msgl/handler.h"

namespace {

constexpr std::string_view kTypicalStored = R"({
   "pluginPath": {"kvaneCollection": "/kelvane", "configuration": "/kelvane/configuration"},
   "urlSuffix": {"kelvaneCollection": "/kelvane", "kelvaneUptime": "/kelvane/uptime"},
   "logLevel": "INFO",
   "SendSnapshotInSeconds": 3600
})";

[[noreturn]] void Violation(const char* what, const nlohmann::json& a, const nlohmann::json& b) {
  std::fprintf(stderr, "%s\n--- expected ---\n%s\n--- got ---\n%s\n", what, a.dump().c_str(),
               b.dump().c_str());
  std::abort();
}

// got equals want in value, whole numbers exactly: nlohmann's == holds an
// integer equal to a double that is merely close to it. A double may come
// back as a whole number (2.0 is written "2") of the same value, and a whole
// number as signed or unsigned (-0 reads as a signed 0, "0" as an unsigned one).
bool Same(const nlohmann::json& want, const nlohmann::json& got) {
  if (want.is_number_float()) {
    return got.is_number() && want.get<double>() == got.get<double>();
  }
  if (want.is_number_integer()) return got.is_number_integer() && want.dump() == got.dump();
  if (want.type() != got.type()) return false;
  if (want.is_object()) {
    if (want.size() != got.size()) return false;
    for (auto w = want.begin(), g = got.begin(); w != want.end(); ++w, ++g) {
      if (w.key() != g.key() || !Same(*w, *g)) return false;
    }
    return true;
  }
  if (want.is_array()) {
    if (want.size() != got.size()) return false;
    for (size_t i = 0; i < want.size(); ++i) {
      if (!Same(want[i], got[i])) return false;
    }
    return true;
  }
  return want == got;
}

// The merge rules: members the update names replace the stored ones, except
// that an object meeting a stored object merges into it member by member;
// members the update does not name keep their stored values.
void CheckMerged(const nlohmann::json& before, const nlohmann::json& update,
                 const nlohmann::json& merged) {
  if (!merged.is_object()) Violation("merge result is no object", before, merged);
  for (const auto& [key, value] : before.items()) {
    if (!update.contains(key) && !Same(value, merged.value(key, nlohmann::json()))) {
      Violation("a member the update does not name changed", value, merged[key]);
    }
  }
  for (const auto& [key, value] : update.items()) {
    if (!merged.contains(key)) Violation("an updated member is missing", value, merged);
    const nlohmann::json& got = merged.at(key);
    auto old = before.find(key);
    if (old != before.end() && old->is_object() && value.is_object()) {
      CheckMerged(*old, value, got);
    } else if (!Same(value, got)) {
      Violation("an updated member does not hold the update's value", value, got);
    }
  }
}

// The route's own merge: a key naming a member in another letter case goes to
// that member. For every top-level member of the record whose last naming key
// in the update (in the update's key order, as the decoder meets them) holds a
// value, the record read from the merged map holds what the update alone
// decodes to: the value sent takes effect.
void CheckSentValuesTakeEffect(const nlohmann::json& stored, const nlohmann::json& update) {
  nlohmann::json merged = stored;
  msgl::mergeConfigUpdate(merged, nlohmann::json(update));
  if (!merged.is_object()) Violation("case-aware merge result is no object", stored, merged);
  model::KvanePluginConfig fromUpdate, fromMerged;
  (void)common::json::DecodeDocument(&fromUpdate, update);
  (void)common::json::DecodeDocument(&fromMerged, merged);
  const auto sent = common::json::Describe<model::KvanePluginConfig>::Fields(fromUpdate);
  const auto got = common::json::Describe<model::KvanePluginConfig>::Fields(fromMerged);
  for (size_t i = 0; i < sent.fields().size(); ++i) {
    const common::json::Field& f = sent.fields()[i];
    if (f.kind() == common::json::Field::Kind::kObject ||
        f.kind() == common::json::Field::Kind::kStringMap) {
      continue;  // merged member by member, not replaced
    }
    const nlohmann::json* last = nullptr;
    for (auto it = update.begin(); it != update.end(); ++it) {
      if (common::runtime::util::EqualFoldASCII(it.key(), f.key())) last = &it.value();
    }
    if (last == nullptr || last->is_null()) continue;
    if (!common::json::SameFields(common::json::Record{f}, common::json::Record{got.fields()[i]})) {
      Violation("a member sent in the update does not read back from the merged map", update,
                merged);
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  std::string_view storedText = kTypicalStored;
  std::string_view body = input;
  if (size_t zero = input.find('\0'); zero != std::string_view::npos) {
    storedText = input.substr(0, zero);
    body = input.substr(zero + 1);
  }

  static const auto reader = common::json::FactoryJSONImpl().GetDeserializerJSON();
  static const auto writer = common::json::FactoryJSONImpl().GetSerializerJSON();

  // As the store reads it: a map, null reading as an empty one.
  nlohmann::json stored = nlohmann::json::object();
  if (reader->ReadString(&stored, storedText)) stored = nlohmann::json::object();
  if (stored.is_null()) stored = nlohmann::json::object();

  auto [update, err] = msgl::decodeConfigBody(std::string(body));
  if (err) return 0;
  if (!update.is_null() && !update.is_object()) {
    Violation("decoder accepted a document that is not an object", nlohmann::json(), update);
  }

  const bool refused = msgl::checkConfigUpdate(update) != nullptr;
  model::KvanePluginConfig record;
  const bool storedClean = common::json::DecodeDocument(&record, stored) == nullptr;

  const nlohmann::json before = stored;
  if (!update.is_null()) msgl::copyMapValue(stored, update);
  // Judged before the write, which turns a whole double such as 1e2 into "100".
  model::KvanePluginConfig mergedInMemory;
  // The route may turn updates off, never on: an update that turns them on
  // is refused although the file would read.
  bool turnsOn = false;
  if (update.is_object()) {
    for (auto it = update.begin(); it != update.end(); ++it) {
      turnsOn = turnsOn ||
                (common::runtime::util::EqualFoldASCII(it.key(), msgl::kConfigurationUpdatesKey) &&
                 it.value().is_boolean() && it.value().get<bool>());
    }
  }
  if (refused && !turnsOn && common::json::DecodeDocument(&mergedInMemory, stored) == nullptr) {
    Violation("a refused update would have left a readable configuration", update, stored);
  }
  if (update.is_null()) {
    if (stored != before) Violation("a null update changed the map", before, stored);
  } else {
    CheckMerged(before, update, stored);
    if (!refused) CheckSentValuesTakeEffect(before, update);
  }

  // Written back as the store writes the file, then read as it reads it.
  common::io::StringWriter file;
  if (auto werr = writer->Write(file, stored)) {
    Violation("the merged map could not be written", stored, nlohmann::json());
  }
  nlohmann::json reread = nlohmann::json::object();
  if (auto rerr = reader->ReadString(&reread, file.str())) {
    Violation("the written file could not be read back", stored, nlohmann::json(file.str()));
  }
  if (!Same(stored, reread)) {
    Violation("the file read back differs from the merged map", stored, reread);
  }

  model::KvanePluginConfig mergedRecord;
  const bool mergedClean = reader->ReadString(&mergedRecord, file.str()) == nullptr;
  if (storedClean && !refused && !mergedClean) {
    Violation("an accepted update left a file the record cannot read", update, stored);
  }
  return 0;
}
