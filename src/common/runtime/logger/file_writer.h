#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "common/io/stream.h"
#include "common/runtime/util/time.h"

namespace common::runtime::logger {

// Settings of the size-rotating log file writer. A max_backups or
// max_age_days of 0 or less sets no limit of that kind.
struct RotationSettings {
  std::string path;
  int64_t max_bytes = int64_t{20} * 1048576;
  int64_t max_backups = 5;
  int64_t max_age_days = 30;
  bool compress = true;
  // Stamps rotated names and ages them; UTC is always used.
  std::shared_ptr<util::Clock> clock = util::SystemClock();
};

// A writer that appends to path and keeps the file within max_bytes.
//
// The file is opened on the first write (created 0600, missing directories
// 0755). A write that would take the file past max_bytes first moves it to
// BackupName(path, now) and starts a new file with the old file's mode; a
// single write longer than max_bytes is refused with an error and nothing of
// it is written. Close closes the file until the next write. Each write is
// one locked step, so concurrent writers never interleave inside a write.
//
// When the file is first opened and after each rotation, a background worker
// of this writer deletes rotated files beyond the newest max_backups and
// those stamped more than max_age_days ago, and gzips the rest to
// "<name>.gz". Compression goes through a temporary name and a rename, so a
// ".gz" is always complete; at process exit, an unfinished compression is
// abandoned and its temporary file removed rather than waited for.
std::shared_ptr<io::WriteCloser> NewRotatingFileWriter(RotationSettings settings);

// <dir>/<base>-<YYYY-MM-DDTHH-MM-SS.mmm><ext> of path at t in UTC, where ext
// is the final ".xxx" of the file name (none when it has no dot):
// kelvane.log -> kelvane-2024-05-06T07-08-09.123.log.
std::string BackupName(const std::string& path, const util::Instant& t);

}  // namespace common::runtime::logger
