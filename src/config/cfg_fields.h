#pragma once

// JSON members of the configuration and checksum records, in declaration order.
#include "common/json/record.h"
#include "model/config.h"

namespace common::json {

template <>
struct Describe<model::KvanePluginConfig> {
  static Record Fields(model::KvanePluginConfig& c);
};

template <>
struct Describe<model::ChecksumConfig> {
  static Record Fields(model::ChecksumConfig& c);
};

}  // namespace common::json
