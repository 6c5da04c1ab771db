#pragma once

#include <functional>
#include <memory>

#include "common/exception/error.h"
#include "common/io/run_bounds.h"

namespace common::io {

// Runs calls that may block in the kernel beyond anyone's reach (opening or
// reading a file of a hung network or FUSE file system, or of a pseudo file
// system that waits for an event) without letting them hold the run.
//
// O_NONBLOCK means nothing to a regular file, and a signal does not end a
// read that sleeps uninterruptibly; an interrupting timer therefore cannot
// bound such a read either. So the call is made on a helper thread, and the
// run's thread only waits for it, with poll() on the helper's completion
// descriptor and on the run's stop descriptor, up to the run's deadline. A
// call that is still running then is abandoned: the run goes on to answer
// or to stop, and the helper stays in its call until the process exits
// (exit_group ends every thread, and SIGKILL reaches even a task that sleeps
// in a hung FUSE or NFS request).
//
// Calls run one after another, in the order given, on one helper. Once a
// call has been abandoned the run's deadline has passed or a stop has come,
// and every later Run fails at once without handing anything over: at most
// one call is ever stuck, and nothing piles up behind it.
class BlockingCalls {
 public:
  virtual ~BlockingCalls() = default;

  // Runs call on the helper and waits for it to end, though not past
  // bounds. No error once call has run to its end. Otherwise call is not run
  // or is abandoned, and the error is StopError's for a stop, or "the run's
  // deadline passed" (RunDeadlineError). An abandoned call may still run
  // later, so call must own everything it touches: it writes into objects it
  // holds shared, never into the caller's buffers. Called from one thread
  // at a time.
  [[nodiscard]] virtual exception::Error Run(const RunBounds& bounds,
                                             std::function<void()> call) = 0;

  // Hands call to the helper without waiting for it, for what this thread
  // must not block in and need not see the end of (closing a file whose
  // close may wait on its file system). It runs after the calls before it.
  virtual void Post(std::function<void()> call) = 0;
};

// The error Run gives once bounds have ended: StopError's after a stop,
// else "the run's deadline passed" (told apart by IsRunDeadlineError) once
// the deadline has passed; none while the run goes on.
[[nodiscard]] exception::Error BoundsEnded(const RunBounds& bounds);
bool IsRunDeadlineError(const exception::Error& err);

// A new set of blocking calls with a helper thread of its own, started at
// the first call. The helper blocks the stop signals, so they keep reaching
// the run's own thread.
std::shared_ptr<BlockingCalls> NewBlockingCalls();

// The process's one set, made on first use and kept until exit.
std::shared_ptr<BlockingCalls> ProcessBlockingCalls();

}  // namespace common::io
