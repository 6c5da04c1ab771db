#pragma once

#include <limits.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <string>
#include <string_view>
#include <utility>

#include "common/exception/error.h"

namespace common::io {

// Owns a file descriptor and closes it when it leaves scope.
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() { reset(); }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }
  void reset(int fd = -1) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
  }
  // Gives up ownership without closing.
  int release() { return std::exchange(fd_, -1); }

 private:
  int fd_ = -1;
};

// Reads fd from where it stands until its end, appending to out, but never
// more than limit bytes: fewer than limit appended means the end was reached.
// A whole file capped at cap is read with limit cap + 1, and out then growing
// past cap tells a larger file without reading the rest of it. Interrupted
// reads are retried; a failed read gives the OsError "read <path>: <reason>"
// (path only names the file in that text), with what was read left in out.
exception::Error ReadFile(int fd, size_t limit, std::string& out, const std::string& path);

// Writes all of data to fd, however many writes that takes; interrupted
// writes are retried. A failure gives the OsError "write <path>: <reason>",
// or "write: <reason>" for an empty path.
exception::Error WriteAll(int fd, std::string_view data, const std::string& path);

// How a descriptor is written without waiting on its reader: a socket with
// MSG_DONTWAIT; a pipe, FIFO or terminal at most PIPE_BUF bytes at a time,
// which a write after poll() reported room always takes whole; a file, block
// device or other character device (/dev/null) whole, since its reader never
// holds it back.
enum class WriteKind { kSocket, kPlain, kPipeLike };

// A descriptor fstat() cannot tell is pipe-like: the write then reports the
// error.
inline WriteKind WriteKindOf(int fd) {
  struct stat st;
  if (::fstat(fd, &st) != 0) return WriteKind::kPipeLike;
  if (S_ISSOCK(st.st_mode)) return WriteKind::kSocket;
  if (S_ISREG(st.st_mode) || S_ISBLK(st.st_mode) || S_ISCHR(st.st_mode)) {
    return ::isatty(fd) ? WriteKind::kPipeLike : WriteKind::kPlain;
  }
  return WriteKind::kPipeLike;
}

// One write of what fd takes now, as WriteKind says; the result and errno
// are write()'s.
inline ssize_t WriteSome(int fd, WriteKind kind, std::string_view data) {
  switch (kind) {
    case WriteKind::kSocket:
      return ::send(fd, data.data(), data.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
    case WriteKind::kPlain:
      return ::write(fd, data.data(), data.size());
    default:
      return ::write(fd, data.data(), std::min<size_t>(data.size(), PIPE_BUF));
  }
}

}  // namespace common::io
