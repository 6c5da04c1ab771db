#include "resourceModel/kelvane/json.h"

#include <nlohmann/json.hpp>

#include "common/json/encode.h"
#include "common/runtime/util/time.h"

namespace resourceModel::kelvane {
namespace {

using common::runtime::util::FormatRFC3339Nano;
using Json = nlohmann::ordered_json;

// RFC 3339 has room for four-digit years only; anything else would be written
// as text that no reader accepts as an instant.
std::pair<std::string, Error> InstantText(const Instant& t) {
  const int64_t year = common::runtime::util::ToCivil(t).year;
  if (year < 0 || year > 9999) {
    return {"", common::exception::MakeError("Time.MarshalJSON: year outside of range [0,9999]")};
  }
  return {FormatRFC3339Nano(t), nullptr};
}

// Adds key with t's text when t is present; the first failure is kept in err.
void PutInstant(Json& obj, const char* key, const std::optional<Instant>& t, Error& err) {
  if (!t || err) return;
  auto [text, e] = InstantText(*t);
  if (e) {
    err = e;
    return;
  }
  obj[key] = std::move(text);
}

template <typename Record>
Json RecordJson(const Record& record, Error& err);

// Writes each member into obj by its kind: empty texts, absent instants and
// references and empty lists are left out; bools and numbers always written.
struct JsonMembers {
  Json& obj;
  Error& err;

  void operator()(const char*, const char* key, const std::string& text) const {
    if (!text.empty()) obj[key] = text;
  }
  void operator()(const char*, const char* key, const std::optional<Instant>& t) const {
    PutInstant(obj, key, t, err);
  }
  void operator()(const char*, const char* key, bool b) const { obj[key] = b; }
  void operator()(const char*, const char* key, int64_t n) const { obj[key] = n; }
  template <typename Record>
  void operator()(const char*, const char* key, const std::shared_ptr<Record>& r) const {
    if (r) obj[key] = RecordJson(*r, err);
  }
  template <typename Record>
  void operator()(const char*, const char* key, const std::vector<Record>& list) const {
    if (list.empty()) return;
    Json array = Json::array();
    for (const Record& r : list) array.push_back(RecordJson(r, err));
    obj[key] = std::move(array);
  }
};

template <typename Record>
Json RecordJson(const Record& record, Error& err) {
  Json obj = Json::object();
  ForEachMember(record, JsonMembers{obj, err});
  return obj;
}

std::pair<Json, Error> CollectionJson(const KelvaneCollection& c) {
  Error err;
  Json obj = RecordJson(c, err);
  if (err) return {Json(), err};
  return {std::move(obj), nullptr};
}

// ---- text form ----

template <typename Record>
void AppendRecord(std::string& out, const Record& record, bool plus);

// Appends each member as "Name:value" (%+v) or "value" (%v), blank-separated:
// texts as they are, absent instants and references as <nil>, a referenced
// record as &{...}, a list as [{...} {...}].
struct TextMembers {
  std::string& out;
  bool plus;
  bool first = true;

  void field(const char* name) {
    if (!first) out += ' ';
    first = false;
    if (plus) {
      out += name;
      out += ':';
    }
  }
  void operator()(const char* name, const char*, const std::string& text) {
    field(name);
    out += text;
  }
  void operator()(const char* name, const char*, const std::optional<Instant>& t) {
    field(name);
    out += t ? FormatRFC3339Nano(*t) : "<nil>";
  }
  void operator()(const char* name, const char*, bool b) {
    field(name);
    out += b ? "true" : "false";
  }
  void operator()(const char* name, const char*, int64_t n) {
    field(name);
    out += std::to_string(n);
  }
  template <typename Record>
  void operator()(const char* name, const char*, const std::shared_ptr<Record>& r) {
    field(name);
    if (!r) {
      out += "<nil>";
      return;
    }
    out += '&';
    AppendRecord(out, *r, plus);
  }
  template <typename Record>
  void operator()(const char* name, const char*, const std::vector<Record>& list) {
    field(name);
    out += '[';
    for (size_t i = 0; i < list.size(); ++i) {
      if (i) out += ' ';
      AppendRecord(out, list[i], plus);
    }
    out += ']';
  }
};

template <typename Record>
void AppendRecord(std::string& out, const Record& record, bool plus) {
  out += '{';
  ForEachMember(record, TextMembers{out, plus});
  out += '}';
}

}  // namespace

std::pair<std::string, Error> MarshalIndent(const KelvaneCollection& collection) {
  auto [obj, err] = CollectionJson(collection);
  if (err) return {"", err};
  std::string out = common::json::Dump(obj, 3, false);
  out += '\n';
  return {std::move(out), nullptr};
}

std::pair<std::string, Error> MarshalCompact(const KelvaneCollection* collection) {
  if (!collection) return {"null", nullptr};
  auto [obj, err] = CollectionJson(*collection);
  if (err) return {"", err};
  return {common::json::Dump(obj, 0, true), nullptr};
}

void CollectionText::FormatTo(std::string& out, bool plus) const {
  if (!collection_) {
    out += "<nil>";
    return;
  }
  out += '&';
  AppendRecord(out, *collection_, plus);
}

}  // namespace resourceModel::kelvane
