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
//
// With a companion, the time spent waiting for room also serves another
// descriptor (standard error): whenever the companion has something to
// write, the wait includes its descriptor, and the companion is told when it
// may write and for how long this one has had no room.
class WaitCompanion {
 public:
  virtual ~WaitCompanion() = default;
  // The descriptor to wait for room on, or -1 while there is nothing to write.
  virtual int WaitFd() = 0;
  // The descriptor has room (or an error): write what it takes at once.
  virtual void WaitFdReady() = 0;
  // The writer has had no room for stalled; called every little while as
  // long as that lasts.
  virtual void WriterStalled(Clock::duration stalled) = 0;
};
std::unique_ptr<Writer> NewRunWriter(int fd, const RunBounds& bounds, std::string timeoutMessage,
                                     WaitCompanion* companion = nullptr);

}  // namespace common::io
