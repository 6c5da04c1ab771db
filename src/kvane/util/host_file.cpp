#include "kvane/util/host_file.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "common/env/command.h"
#include "common/io/fd.h"

#include "common/runtime/util/format.h"

namespace kvane::util {

struct OpenedFile {
  common::io::Fd fd;
  // Where the helper reads to: the caller's buffer may be gone by the time
  // an abandoned read returns.
  std::string chunk;
  ssize_t got = 0;
  int err = 0;
};

namespace {

Error LargerThan(const std::string& path, int64_t cap) {
  return common::runtime::util::Errorf("read %s: larger than %d bytes", {path, cap});
}

struct OpenResult {
  common::io::Fd dir;  // a copy of the directory's descriptor, owned here
  common::io::Fd fd;
  int err = 0;
  const char* op = "open";
  struct stat st {};
};

void OpenNow(OpenResult& r, const std::string& name, int flags) {
  do {
    r.fd.reset(::openat(r.dir.get() >= 0 ? r.dir.get() : AT_FDCWD, name.c_str(), flags));
  } while (r.fd.get() < 0 && errno == EINTR);
  if (r.fd.get() < 0) {
    r.err = errno;
    return;
  }
  // What was opened is checked, not what the path named a moment before.
  if (::fstat(r.fd.get(), &r.st) != 0) {
    r.err = errno;
    r.op = "stat";
    r.fd.reset();
    return;
  }
  // A regular file never blocks on O_NONBLOCK's account; reads go on as
  // usual (and are bounded by the run instead).
  if (S_ISREG(r.st.st_mode)) {
    if (const int now = ::fcntl(r.fd.get(), F_GETFL); now >= 0) {
      ::fcntl(r.fd.get(), F_SETFL, now & ~O_NONBLOCK);
    }
  }
}

std::pair<std::unique_ptr<HostFile>, Error> Open(int dirFd, const std::string& name,
                                                 const std::string& path, int64_t cap,
                                                 int extraFlags, const HostReading& reading) {
  // O_NONBLOCK keeps the open of a FIFO without a writer (or of a device
  // that waits for a carrier) from waiting; O_NOCTTY keeps a terminal from
  // becoming this process's.
  const int flags = O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY | extraFlags;
  auto result = std::make_shared<OpenResult>();
  // The caller may close its directory once an abandoned open has left it.
  if (dirFd != AT_FDCWD) {
    result->dir.reset(::fcntl(dirFd, F_DUPFD_CLOEXEC, 0));
    if (result->dir.get() < 0)
      return {nullptr, common::exception::MakeOsError("open", path, errno)};
  }
  if (Error cut = RunHostCall(reading, "open", path,
                              [result, name, flags] { OpenNow(*result, name, flags); })) {
    return {nullptr, cut};
  }
  if (result->err != 0)
    return {nullptr, common::exception::MakeOsError(result->op, path, result->err)};
  if (!S_ISREG(result->st.st_mode)) {
    // Closed on the helper like any other file of the host.
    reading.Calls->Post([result] { result->fd.reset(); });
    return {nullptr, common::runtime::util::Errorf("read %s: not a regular file", {path})};
  }
  // Kernel files report a size of 0 and are held to the cap while read.
  if (result->st.st_size > cap) {
    reading.Calls->Post([result] { result->fd.reset(); });
    return {nullptr, LargerThan(path, cap)};
  }
  return {std::make_unique<HostFile>(result->fd.release(), path, cap, reading), nullptr};
}

class HostFilesImpl : public HostFiles {
 public:
  std::pair<common::env::Stream, Error> Open(const std::string& path, int64_t cap) override {
    auto [file, err] = OpenHostFile(path, cap);
    return {std::move(file), err};
  }
};

}  // namespace

Error RunHostCall(const HostReading& reading, const char* op, const std::string& path,
                  std::function<void()> call) {
  // Past the run's end nothing more is read, as no command starts then;
  // the collector takes it as any file it could not read. Only a call the
  // end overtook, one that blocked or trickled, is what the run failed on.
  if (Error ended = common::io::BoundsEnded(reading.Bounds)) {
    return common::runtime::util::Errorf("%s %s: %v", {op, path, ended});
  }
  Error bound = reading.Calls->Run(reading.Bounds, std::move(call));
  if (!bound) return nullptr;
  Error err = common::runtime::util::Errorf("%s %s: %v", {op, path, bound});
  if (reading.CutShort && !*reading.CutShort) *reading.CutShort = err;
  return err;
}

HostReading ProcessHostReading() {
  // One record for the life of the process, which serves one run.
  static const auto cutShort = std::make_shared<Error>();
  const common::env::CommandLimits limits = common::env::GetCommandLimits();
  return HostReading{common::io::ProcessBlockingCalls(),
                     common::io::RunBounds{limits.RunDeadline, limits.StopFd}, cutShort};
}

Error CutShortHostRead() { return *ProcessHostReading().CutShort; }

HostFile::HostFile(int fd, std::string path, int64_t cap, HostReading reading)
    : file_(std::make_shared<OpenedFile>()),
      path_(std::move(path)),
      cap_(cap),
      reading_(std::move(reading)) {
  file_->fd.reset(fd);
}

HostFile::~HostFile() { (void)Close(); }

Error HostFile::Read(char* buf, size_t size, size_t& got) {
  got = 0;
  if (size == 0) return nullptr;
  if (ended_) return ended_;
  if (!file_) return common::exception::MakeOsError("read", path_, EBADF);
  if (total_ > cap_) return LargerThan(path_, cap_);
  // One byte past the cap is asked for, to notice a file that goes on.
  const size_t room = static_cast<size_t>(cap_ - total_) + 1;
  const size_t want = std::min(size, room);
  std::shared_ptr<OpenedFile> f = file_;
  if (Error cut = RunHostCall(reading_, "read", path_, [f, want] {
        f->chunk.resize(want);
        do {
          f->got = ::read(f->fd.get(), f->chunk.data(), want);
        } while (f->got < 0 && errno == EINTR);
        f->err = f->got < 0 ? errno : 0;
      })) {
    ended_ = cut;
    return ended_;
  }
  if (f->got < 0) return common::exception::MakeOsError("read", path_, f->err);
  const auto n = static_cast<size_t>(f->got);
  std::memcpy(buf, f->chunk.data(), n);
  total_ += f->got;
  if (total_ > cap_) {
    got = n - 1;
    return LargerThan(path_, cap_);
  }
  got = n;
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
  // Closed on the helper, after any read still running there: a close may
  // wait on the file system as a read does.
  if (file_) reading_.Calls->Post([f = std::move(file_)] {});
  file_.reset();
  return nullptr;
}

std::pair<std::unique_ptr<HostFile>, Error> OpenHostFile(const std::string& path, int64_t cap,
                                                         const HostReading& reading) {
  return Open(AT_FDCWD, path, path, cap, 0, reading);
}

std::pair<std::unique_ptr<HostFile>, Error> OpenHostFileAt(int dirFd, const std::string& name,
                                                           const std::string& path, int64_t cap,
                                                           const HostReading& reading) {
  return Open(dirFd, name, path, cap, O_NOFOLLOW, reading);
}

std::pair<std::string, Error> ReadHostFile(const std::string& path, int64_t cap,
                                           const HostReading& reading) {
  auto [file, err] = OpenHostFile(path, cap, reading);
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
