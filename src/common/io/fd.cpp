#include "common/io/fd.h"

#include <algorithm>
#include <cerrno>

namespace common::io {

exception::Error ReadFile(int fd, size_t limit, std::string& out, const std::string& path) {
  // Up to the first kSmall bytes, reads go through a buffer on the stack and
  // only what arrived is appended: most files read per request are that small,
  // and a step read straight into out would first be zero-filled whole. Past
  // that, reads go straight into out a bounded step at a time, so a large
  // limit reserves nothing the file does not fill.
  constexpr size_t kSmall = size_t{16} * 1024;
  constexpr size_t kStep = size_t{64} * 1024;
  const size_t start = out.size();
  size_t left = limit;
  while (left > 0) {
    const size_t held = out.size();
    ssize_t n;
    if (held - start < kSmall) {
      char buf[4096];
      n = ::read(fd, buf, std::min(left, sizeof buf));
      if (n > 0) out.append(buf, static_cast<size_t>(n));
    } else {
      const size_t step = std::min(left, kStep);
      out.resize(held + step);
      n = ::read(fd, out.data() + held, step);
      const int saved = errno;
      out.resize(held + static_cast<size_t>(std::max<ssize_t>(n, 0)));
      errno = saved;
    }
    if (n < 0) {
      if (errno == EINTR) continue;
      return exception::MakeOsError("read", path, errno);
    }
    if (n == 0) break;
    left -= static_cast<size_t>(n);
  }
  return nullptr;
}

exception::Error WriteAll(int fd, std::string_view data, const std::string& path) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return exception::MakeOsError("write", path, errno);
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return nullptr;
}

}  // namespace common::io
