#include "common/runtime/logger/file_writer.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

namespace common::runtime::logger {
namespace {

// Minimal appending writer; rotation and compression are added separately.
class AppendFileWriter : public io::WriteCloser {
 public:
  explicit AppendFileWriter(RotationSettings s) : settings_(std::move(s)) {}
  ~AppendFileWriter() override { Close(); }
  io::Error Write(std::string_view data) override {
    if (fd_ < 0) {
      fd_ = ::open(settings_.path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
      if (fd_ < 0) return exception::MakeOsError("open", settings_.path, errno);
    }
    while (!data.empty()) {
      ssize_t n = ::write(fd_, data.data(), data.size());
      if (n < 0) {
        if (errno == EINTR) continue;
        return exception::MakeOsError("write", settings_.path, errno);
      }
      data.remove_prefix(static_cast<size_t>(n));
    }
    return nullptr;
  }
  io::Error Close() override {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
    return nullptr;
  }

 private:
  RotationSettings settings_;
  int fd_ = -1;
};

}  // namespace

std::unique_ptr<io::WriteCloser> NewRotatingFileWriter(RotationSettings settings) {
  return std::make_unique<AppendFileWriter>(std::move(settings));
}

}  // namespace common::runtime::logger
