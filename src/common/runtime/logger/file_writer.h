#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "common/io/stream.h"
#include "common/runtime/util/time.h"

namespace common::runtime::logger {

// Settings of the size-rotating log file writer.
struct RotationSettings {
  std::string path;
  int64_t max_bytes = 20 * 1048576;
  int64_t max_backups = 5;
  int64_t max_age_days = 30;
  bool compress = true;
  std::shared_ptr<util::Clock> clock = util::SystemClock();
};

// A writer that appends to path, rotating the file aside before a write would
// take it past max_bytes. Opened on first write; Close closes the file until
// the next write.
std::unique_ptr<io::WriteCloser> NewRotatingFileWriter(RotationSettings settings);

}  // namespace common::runtime::logger
