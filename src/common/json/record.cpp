/*
 * Builds Field descriptors that bind a JSON key to a caller's object through an untyped pointer,
 * and compares two records by reading through those pointers. Each factory fixes the kind, which
 * tells later code what type the pointer really has. Int, Switch, StringList and Object also set
 * the limit, flag or nested record that only their kind uses. SameFields walks two records side by
 * side, position by position.
 */
#include "common/json/record.h"

namespace common::json {

Field Field::String(std::string key, std::string* target) {
  return Field(std::move(key), Kind::kString, target);
}

// Only the bound max is stored here; nothing in this file checks a value against it.
Field Field::Int(std::string key, int64_t* target, int64_t max) {
  Field f(std::move(key), Kind::kInt, target);
  f.max_ = max;
  return f;
}

Field Field::Bool(std::string key, bool* target) {
  return Field(std::move(key), Kind::kBool, target);
}

// A Switch is a Bool field with closed_ set. Code that switches on kind handles both alike and
// tells them apart only by closed().
Field Field::Switch(std::string key, bool* target) {
  Field f(std::move(key), Kind::kBool, target);
  f.closed_ = true;
  return f;
}

Field Field::StringList(std::string key, std::vector<std::string>* target, size_t max_items,
                        size_t max_bytes) {
  Field f(std::move(key), Kind::kStringList, target);
  f.max_items_ = max_items;
  f.max_bytes_ = max_bytes;
  return f;
}

Field Field::Instant(std::string key, runtime::util::Instant* target) {
  return Field(std::move(key), Kind::kInstant, target);
}

Field Field::Level(std::string key, runtime::logger::LogLevel* target) {
  return Field(std::move(key), Kind::kLevel, target);
}

Field Field::StringMap(std::string key, std::map<std::string, std::string>* target) {
  return Field(std::move(key), Kind::kStringMap, target);
}

// An Object field has no target of its own. Its nested record sits behind a shared_ptr to const,
// so copies of the Field share it.
Field Field::Object(std::string key, Record members) {
  Field f(std::move(key), Kind::kObject, nullptr);
  f.members_ = std::make_shared<const Record>(std::move(members));
  return f;
}

namespace {

// Casts both targets back to T. This is valid only when the kind says the pointers were bound to
// T, which SameFields checks before calling.
template <class T>
bool Same(const Field& a, const Field& b) {
  return *static_cast<const T*>(a.target()) == *static_cast<const T*>(b.target());
}

}  // namespace

bool SameFields(const Record& a, const Record& b) {
  // Records are compared by position, so the same fields in a different order count as different.
  if (a.fields().size() != b.fields().size()) return false;
  for (size_t i = 0; i < a.fields().size(); ++i) {
    const Field& fa = a.fields()[i];
    const Field& fb = b.fields()[i];
    // Matching kinds on both sides are what make the cast in Same hold for fb as well as fa.
    if (fa.kind() != fb.kind() || fa.key() != fb.key()) return false;
    bool same = false;
    switch (fa.kind()) {
      case Field::Kind::kString:
        same = Same<std::string>(fa, fb);
        break;
      case Field::Kind::kInt:
        same = Same<int64_t>(fa, fb);
        break;
      case Field::Kind::kBool:
        same = Same<bool>(fa, fb);
        break;
      case Field::Kind::kStringList:
        same = Same<std::vector<std::string>>(fa, fb);
        break;
      case Field::Kind::kInstant:
        same = Same<runtime::util::Instant>(fa, fb);
        break;
      case Field::Kind::kLevel:
        same = Same<runtime::logger::LogLevel>(fa, fb);
        break;
      case Field::Kind::kStringMap:
        same = Same<std::map<std::string, std::string>>(fa, fb);
        break;
      case Field::Kind::kObject:
        // Nested records are compared by recursing into their members. Two empty records count as
        // the same.
        same = SameFields(fa.members(), fb.members());
        break;
    }
    if (!same) return false;
  }
  return true;
}

}  // namespace common::json
