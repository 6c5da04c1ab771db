#pragma once

#include <concepts>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <map>
#include <memory>
#include <string>
#include <type_traits>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "common/runtime/logger/level.h"
#include "common/runtime/util/time.h"

namespace common::json {

class Record;

// One member of a record: the JSON key it is read and written under, the
// object it fills, and the kind that decides how a JSON value becomes that
// object (the reading rules are applied in one place, see Deserialize).
class Field {
 public:
  enum class Kind { kString, kInt, kBool, kStringList, kInstant, kLevel, kStringMap, kObject };

  // Accepts JSON strings only.
  static Field String(std::string key, std::string* target);
  // Accepts JSON numbers written without fraction or exponent that fit 64 bits
  // and are at most max; a larger one is refused like a value of the wrong type.
  static Field Int(std::string key, int64_t* target,
                   int64_t max = std::numeric_limits<int64_t>::max());
  // Accepts JSON true and false only.
  static Field Bool(std::string key, bool* target);
  // A switch that fails closed: only JSON true turns it on. Any other value
  // that is present, null included, turns it off, and one that is not a
  // boolean is refused like a value of the wrong type all the same.
  static Field Switch(std::string key, bool* target);
  // Accepts an array of JSON strings; the array replaces what the list held.
  // An array of more than max_items strings, or whose strings hold more than
  // max_bytes bytes together, is refused like a value of the wrong type.
  static Field StringList(std::string key, std::vector<std::string>* target,
                          size_t max_items = std::numeric_limits<size_t>::max(),
                          size_t max_bytes = std::numeric_limits<size_t>::max());
  // RFC 3339 text; a value it rejects stops decoding at this member.
  static Field Instant(std::string key, runtime::util::Instant* target);
  // The raw token goes through the level's own reading rule, which never fails.
  static Field Level(std::string key, runtime::logger::LogLevel* target);
  // Members are added to what the map holds; null empties it.
  static Field StringMap(std::string key, std::map<std::string, std::string>* target);
  // A nested record.
  static Field Object(std::string key, Record members);

  const std::string& key() const { return key_; }
  Kind kind() const { return kind_; }
  void* target() const { return target_; }
  const Record& members() const { return *members_; }
  // The largest value an Int field accepts.
  int64_t max() const { return max_; }
  // Whether a Bool field is a Switch.
  bool closed() const { return closed_; }
  // The most strings, and string bytes in all, a StringList field accepts.
  size_t max_items() const { return max_items_; }
  size_t max_bytes() const { return max_bytes_; }

 private:
  Field(std::string key, Kind kind, void* target)
      : key_(std::move(key)), kind_(kind), target_(target) {}

  std::string key_;
  Kind kind_;
  void* target_;
  int64_t max_ = std::numeric_limits<int64_t>::max();
  bool closed_ = false;
  size_t max_items_ = std::numeric_limits<size_t>::max();
  size_t max_bytes_ = std::numeric_limits<size_t>::max();
  std::shared_ptr<const Record> members_;
};

// The members of a record in declaration order, which is also the order in
// which they are written.
class Record {
 public:
  Record() = default;
  Record(std::initializer_list<Field> fields) : fields_(fields) {}
  const std::vector<Field>& fields() const { return fields_; }

 private:
  std::vector<Field> fields_;
};

// A record type becomes readable and writable by specialising Describe:
//   template <> struct common::json::Describe<T> { static Record Fields(T& r); };
// Fields binds each member of r to its key and kind.
template <class T>
struct Describe;

template <class T>
concept Described = requires(T& r) {
  { Describe<T>::Fields(r) } -> std::same_as<Record>;
};

// Whether two records of the same type (each bound by its Describe) hold
// equal values in every field, nested records included.
bool SameFields(const Record& a, const Record& b);

// Whether two records hold equal values in every field that Describe binds,
// so a new field is compared without further edits.
template <Described T>
bool SameFields(const T& a, const T& b) {
  return SameFields(Describe<T>::Fields(const_cast<T&>(a)), Describe<T>::Fields(const_cast<T&>(b)));
}

// What a document is decoded into: a record or a free-form map owned by the
// caller, filled in place. Anything that is not a reference to one (a null
// pointer, or a value handed over by copy, which could not reach the caller's
// object) is refused with "JSONNotAPointerOrNil".
class Target {
 public:
  enum class Kind { kInvalid, kRecord, kMap };

  Target(std::nullptr_t) {}
  // A free-form map: every member of an object document is added to it.
  Target(nlohmann::json* map) : kind_(map ? Kind::kMap : Kind::kInvalid), map_(map) {}
  template <Described T>
  Target(T* record) {
    if (record != nullptr) {
      kind_ = Kind::kRecord;
      record_ = Describe<T>::Fields(*record);
    }
  }
  template <class T>
  requires(!std::is_pointer_v<T> && !std::is_null_pointer_v<T> &&
           !std::same_as<std::remove_cvref_t<T>, Target>) Target(const T&) {}

  Kind kind() const { return kind_; }
  const Record& record() const { return record_; }
  nlohmann::json* map() const { return map_; }

 private:
  Kind kind_ = Kind::kInvalid;
  Record record_;
  nlohmann::json* map_ = nullptr;
};

// What is written: a record (members in declaration order) or a JSON value
// (nlohmann::json keeps its object keys sorted, ordered_json keeps them as
// inserted). The value must outlive the Value.
class Value {
 public:
  enum class Kind { kRecord, kJSON, kOrderedJSON };

  Value(const nlohmann::json& v) : kind_(Kind::kJSON), json_(&v) {}
  Value(const nlohmann::ordered_json& v) : kind_(Kind::kOrderedJSON), ordered_(&v) {}
  // Fields only binds pointers; writing reads through them and never changes r.
  template <Described T>
  Value(const T& r) : kind_(Kind::kRecord), record_(Describe<T>::Fields(const_cast<T&>(r))) {}

  Kind kind() const { return kind_; }
  const Record& record() const { return record_; }
  const nlohmann::json* json() const { return json_; }
  const nlohmann::ordered_json* ordered() const { return ordered_; }

 private:
  Kind kind_;
  Record record_;
  const nlohmann::json* json_ = nullptr;
  const nlohmann::ordered_json* ordered_ = nullptr;
};

}  // namespace common::json
