#include "common/json/record.h"

namespace common::json {

Field Field::String(std::string key, std::string* target) {
  return Field(std::move(key), Kind::kString, target);
}

Field Field::Int(std::string key, int64_t* target) {
  return Field(std::move(key), Kind::kInt, target);
}

Field Field::Bool(std::string key, bool* target) {
  return Field(std::move(key), Kind::kBool, target);
}

Field Field::StringList(std::string key, std::vector<std::string>* target) {
  return Field(std::move(key), Kind::kStringList, target);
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

Field Field::Object(std::string key, Record members) {
  Field f(std::move(key), Kind::kObject, nullptr);
  f.members_ = std::make_shared<const Record>(std::move(members));
  return f;
}

}  // namespace common::json
