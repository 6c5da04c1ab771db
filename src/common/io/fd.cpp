#include "common/io/fd.h"

#include <algorithm>
#include <cerrno>

namespace common::io {

exception::Error ReadFile(int fd, size_t limit, std::string& out, const std::string& path) {
  // Reads go straight into out, a bounded step at a time, so a large limit
  // reserves nothing the file does not fill.
  constexpr size_t kStep = 64 * 1024;
  size_t left = limit;
  while (left > 0) {
    const size_t held = out.size();
    const size_t step = std::min(left, kStep);
    out.resize(held + step);
    ssize_t n = ::read(fd, out.data() + held, step);
    const int err = errno;
    out.resize(held + static_cast<size_t>(std::max<ssize_t>(n, 0)));
    if (n < 0) {
      if (err == EINTR) continue;
      return exception::MakeOsError("read", path, err);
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
