#include "kvane/util/host_file.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "common/runtime/util/format.h"

namespace kvane::util {
namespace {

Error LargerThan(const std::string& path, int64_t cap) {
  return common::runtime::util::Errorf("read %s: larger than %d bytes", {path, cap});
}

std::pair<std::unique_ptr<HostFile>, Error> Open(int dirFd, const std::string& name,
                                                 const std::string& path, int64_t cap,
                                                 int extraFlags) {
  // O_NONBLOCK keeps the open of a FIFO without a writer (or of a device
  // that waits for a carrier) from waiting; O_NOCTTY keeps a terminal from
  // becoming this process's.
  const int flags = O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY | extraFlags;
  common::io::Fd fd;
  do {
    fd.reset(::openat(dirFd, name.c_str(), flags));
  } while (fd.get() < 0 && errno == EINTR);
  if (fd.get() < 0) return {nullptr, common::exception::MakeOsError("open", path, errno)};
  // What was opened is checked, not what the path named a moment before.
  struct stat st;
  if (::fstat(fd.get(), &st) != 0) {
    return {nullptr, common::exception::MakeOsError("stat", path, errno)};
  }
  if (!S_ISREG(st.st_mode)) {
    return {nullptr, common::runtime::util::Errorf("read %s: not a regular file", {path})};
  }
  // Kernel files report a size of 0 and are held to the cap while read.
  if (st.st_size > cap) return {nullptr, LargerThan(path, cap)};
  // A regular file never blocks; reads go on as usual.
  if (const int now = ::fcntl(fd.get(), F_GETFL); now >= 0) {
    ::fcntl(fd.get(), F_SETFL, now & ~O_NONBLOCK);
  }
  return {std::make_unique<HostFile>(fd.release(), path, cap), nullptr};
}

class HostFilesImpl : public HostFiles {
 public:
  std::pair<common::env::Stream, Error> Open(const std::string& path, int64_t cap) override {
    auto [file, err] = OpenHostFile(path, cap);
    return {std::move(file), err};
  }
};

}  // namespace

Error HostFile::Read(char* buf, size_t size, size_t& got) {
  got = 0;
  if (size == 0) return nullptr;
  if (total_ > cap_) return LargerThan(path_, cap_);
  // One byte past the cap is asked for, to notice a file that goes on.
  const size_t room = static_cast<size_t>(cap_ - total_) + 1;
  ssize_t n;
  do {
    n = ::read(fd_.get(), buf, std::min(size, room));
  } while (n < 0 && errno == EINTR);
  if (n < 0) return common::exception::MakeOsError("read", path_, errno);
  total_ += n;
  if (total_ > cap_) {
    got = static_cast<size_t>(n) - 1;
    return LargerThan(path_, cap_);
  }
  got = static_cast<size_t>(n);
  return nullptr;
}

Error HostFile::Append(size_t limit, std::string& out) {
  char chunk[16384];
  while (limit > 0) {
    size_t got = 0;
    Error err = Read(chunk, std::min(limit, sizeof chunk), got);
    out.append(chunk, got);
    if (err) return err;
    if (got == 0) break;
    limit -= got;
  }
  return nullptr;
}

Error HostFile::Close() {
  fd_.reset();
  return nullptr;
}

std::pair<std::unique_ptr<HostFile>, Error> OpenHostFile(const std::string& path, int64_t cap) {
  return Open(AT_FDCWD, path, path, cap, 0);
}

std::pair<std::unique_ptr<HostFile>, Error> OpenHostFileAt(int dirFd, const std::string& name,
                                                           const std::string& path, int64_t cap) {
  return Open(dirFd, name, path, cap, O_NOFOLLOW);
}

std::pair<std::string, Error> ReadHostFile(const std::string& path, int64_t cap) {
  auto [file, err] = OpenHostFile(path, cap);
  if (err) return {"", err};
  std::string text;
  if (Error readErr = file->Append(static_cast<size_t>(cap) + 1, text)) return {"", readErr};
  return {std::move(text), nullptr};
}

std::shared_ptr<HostFiles> GetHostFiles() {
  static const auto files = std::make_shared<HostFilesImpl>();
  return files;
}

}  // namespace kvane::util
