#pragma once

#include <memory>
#include <string>

#include "common/io/run_bounds.h"
#include "common/io/stream.h"

namespace common::io {

// A writer over a file descriptor bounded by a run: it writes whatever the
// descriptor takes without waiting, and waits for room only until
// bounds.Deadline and only while the stop descriptor is quiet. Past the
// deadline Write fails with timeoutMessage, after a stop with the stop's error
// (StopError), in both cases only once it would have to wait: a small answer
// after a stop, or one written just after the deadline into a pipe with room,
// still goes out whole. A reader that never reads therefore holds the writer
// until the deadline at most. The descriptor's own flags are left alone (it is
// shared with whoever started this process): a socket is written with
// MSG_DONTWAIT, a regular file or a block device plainly, and anything else (a
// pipe, a terminal) at most PIPE_BUF bytes per write once poll reports room,
// which a pipe then takes without blocking. The descriptor is not owned and
// never closed. The first failure sticks.
std::unique_ptr<Writer> NewRunWriter(int fd, const RunBounds& bounds, std::string timeoutMessage);

}  // namespace common::io
