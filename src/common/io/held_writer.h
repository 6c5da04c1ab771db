#pragma once

#include <cstddef>
#include <memory>
#include <string_view>

#include "common/io/deadline_writer.h"
#include "common/io/run_bounds.h"
#include "common/io/stream.h"

namespace common::io {

// The log's way out to a descriptor (standard error) that must never hold up
// the answer. An agent may read standard output to its end before it reads
// standard error: a log line that waited for room there would then wait for
// ever, with the answer stuck behind it.
//
// Each Write is one log line. A line longer than kMaxLogLineBytes is cut to
// that many bytes followed by " ... (N bytes in all)\n".
//
// While holding (Hold), a line is written at once only as far as the
// descriptor takes it without waiting; what it does not take is kept, in
// order, and later lines queue behind it. Held lines beyond
// kMaxHeldLogBytes are dropped. Release(deadline) then writes what is held,
// waiting for room until the deadline, and from then on each line is written
// straight away, waiting until that deadline at most (after it, only as far
// as the descriptor takes it without waiting). A line not written whole by
// then is dropped: Dropped() counts them. Before Hold, and without a
// deadline, lines are written plainly, waiting as long as it takes.
//
// The other order: an agent that reads standard error to its end before it
// reads standard output. As the companion of the response's writer
// (WaitCompanion) it lets held lines out while the response waits for room;
// once all of them are read, nothing more is unread in the pipe, and the
// response has had no room for kStallBeforeEnd, standard error is ended
// (it then refers to /dev/null): that agent waits for its end before it
// reads the response. Lines after that are dropped and counted. Only a pipe
// is ended so; a file or a terminal never holds anybody up.
//
// The descriptor's flags are left alone (it is shared with whoever started
// the process); like the response writer it polls, then writes at most
// PIPE_BUF bytes to a pipe. It is not owned and never closed. Not for
// concurrent use.
class HeldWriter : public Writer, public WaitCompanion {
 public:
  static constexpr size_t kMaxLogLineBytes = size_t{64} << 10;
  static constexpr size_t kMaxHeldLogBytes = size_t{4} << 20;
  static constexpr std::chrono::milliseconds kStallBeforeEnd{200};

  // Never fails: a line that cannot be written is counted, not reported.
  [[nodiscard]] Error Write(std::string_view line) override = 0;
  virtual void Hold() = 0;
  // Writes what is held until deadline; later lines are bounded by it too.
  // Once released, a second call changes nothing.
  virtual void Release(Clock::time_point deadline) = 0;
  virtual bool Released() const = 0;
  // Whether standard error was ended for an agent that waits for its end.
  virtual bool Ended() const = 0;
  // Lines dropped so far: cut off by the deadline or beyond the held cap.
  virtual size_t Dropped() const = 0;
};

std::unique_ptr<HeldWriter> NewHeldWriter(int fd);

// The process's standard error as a HeldWriter; the log and the start-up
// diagnostics write through it.
HeldWriter& ProcessStderr();

}  // namespace common::io
