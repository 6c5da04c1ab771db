#pragma once

#include <fcntl.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>

#include "common/env/env.h"
#include "common/exception/error.h"
#include "common/io/fd.h"
#include "common/io/stream.h"

namespace kvane::util {

using common::exception::Error;

// A file of the host opened for reading, never more than its cap. Whatever
// stands at the path (a FIFO without a writer, a terminal, a directory, a
// file that keeps growing) a read of it neither blocks nor fills memory.
class HostFile : public common::io::ReadCloser {
 public:
  // Takes ownership of the open descriptor fd.
  HostFile(int fd, std::string path, int64_t cap) : fd_(fd), path_(std::move(path)), cap_(cap) {}

  // Delivers the file's bytes in order, at most cap of them in all. A file
  // that goes on past the cap fails the read that reaches beyond it with
  // "read <path>: larger than <cap> bytes"; a failed read is the OsError
  // "read <path>: <reason>".
  [[nodiscard]] Error Read(char* buf, size_t size, size_t& got) override;
  // Appends up to limit more bytes to out; fewer than limit appended means
  // the end was reached. The errors are those of Read, with what was read
  // before them left in out.
  [[nodiscard]] Error Append(size_t limit, std::string& out);
  [[nodiscard]] Error Close() override;

  const std::string& Path() const { return path_; }

 private:
  common::io::Fd fd_;
  std::string path_;
  int64_t cap_;
  int64_t total_ = 0;
};

// Opens the file at path for reading without waiting (non-blocking, no
// controlling terminal, closed on exec) and checks what was opened, never
// the path before the open: anything but a regular file (a FIFO, a device,
// a directory, a socket) is refused at once with "read <path>: not a
// regular file", and a file whose size passes cap with "read <path>: larger
// than <cap> bytes". An open failure is the OsError "open <path>: <reason>",
// so a missing file can be told apart.
[[nodiscard]] std::pair<std::unique_ptr<HostFile>, Error> OpenHostFile(const std::string& path,
                                                                       int64_t cap);

// The same for the entry name of the directory open as dirFd, not followed
// when it is a symbolic link (the open fails with ELOOP); path names the
// file in errors.
[[nodiscard]] std::pair<std::unique_ptr<HostFile>, Error> OpenHostFileAt(int dirFd,
                                                                         const std::string& name,
                                                                         const std::string& path,
                                                                         int64_t cap);

// The whole file at path, opened as OpenHostFile does; no text and the
// first error otherwise.
[[nodiscard]] std::pair<std::string, Error> ReadHostFile(const std::string& path, int64_t cap);

// Opens host files for the readers that parse a stream of them, so that a
// test can serve texts instead.
class HostFiles {
 public:
  virtual ~HostFiles() = default;
  // A stream of the file as OpenHostFile gives it, or no stream and its error.
  [[nodiscard]] virtual std::pair<common::env::Stream, Error> Open(const std::string& path,
                                                                   int64_t cap) = 0;
};

// The host's own files. It holds no state, so one instance is shared.
std::shared_ptr<HostFiles> GetHostFiles();

}  // namespace kvane::util
