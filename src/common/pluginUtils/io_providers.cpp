#include "common/pluginUtils/io_providers.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <limits>
#include <memory>
#include <string>

#include "common/io/deadline_reader.h"
#include "common/io/deadline_writer.h"
#include "common/io/held_writer.h"

namespace common::pluginUtils {
namespace {

// seconds in milliseconds, held at the largest count instead of overflowing
// (the reader takes that as no deadline).
std::chrono::milliseconds ToMillis(std::chrono::seconds s) {
  using ms = std::chrono::milliseconds;
  if (s.count() > std::numeric_limits<ms::rep>::max() / 1000) return ms::max();
  return std::chrono::duration_cast<ms>(s);
}

}  // namespace

StandardIOReaderImpl::StandardIOReaderImpl(std::chrono::seconds requestTimeout)
    : in_(io::NewDeadlineReader(STDIN_FILENO, ToMillis(requestTimeout),
                                "reading the request timed out after " +
                                    std::to_string(requestTimeout.count()) + " s")) {}

StandardIOReaderImpl::StandardIOReaderImpl(const io::RunBounds& run,
                                           std::chrono::seconds runTimeout)
    : in_(io::NewRunReader(
          STDIN_FILENO, run,
          "reading the request timed out after " + std::to_string(runTimeout.count()) + " s")) {}

io::Reader* StandardIOReaderImpl::GetReader() { return in_.get(); }

StandardIOWriterImpl::StandardIOWriterImpl(const io::RunBounds& run,
                                           std::chrono::seconds runTimeout)
    : out_(io::NewRunWriter(
          STDOUT_FILENO, run,
          "writing the response timed out after " + std::to_string(runTimeout.count()) + " s",
          // While the response waits for room, the held log lines go out, and
          // an agent that reads standard error first gets its end.
          &io::ProcessStderr())) {}

// Never closed here, so other users of the descriptor are not disturbed.
io::Writer* StandardIOWriterImpl::GetWriter() {
  if (out_) return out_.get();
  static const std::unique_ptr<io::WriteCloser> out = io::NewFdWriter(STDOUT_FILENO, false);
  return out.get();
}

void ReserveStandardDescriptors() {
  // One poll tells which of the three are closed (POLLNVAL), without waiting;
  // the request reader polls anyway, so this costs no extra symbol binding.
  pollfd fds[3] = {{STDIN_FILENO, 0, 0}, {STDOUT_FILENO, 0, 0}, {STDERR_FILENO, 0, 0}};
  if (::poll(fds, 3, 0) < 0) return;
  for (const pollfd& p : fds) {
    if (!(p.revents & POLLNVAL)) continue;
    // open takes the lowest free number, which is p.fd: the lower ones are
    // open by now.
    int got = ::open("/dev/null", p.fd == STDERR_FILENO ? O_WRONLY : O_RDONLY);
    if (got >= 0 && got != p.fd) {
      ::dup2(got, p.fd);
      ::close(got);
    }
  }
}

void CloseStandardOutput() {
  // /dev/null keeps descriptor 1 taken, so no file opened later becomes
  // standard output by accident.
  int null = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  if (null < 0) {
    ::close(STDOUT_FILENO);
    return;
  }
  if (null != STDOUT_FILENO) {
    ::dup2(null, STDOUT_FILENO);
    ::close(null);
  }
}

}  // namespace common::pluginUtils
