// Module kvane::util: what the collectors share: reading host files (this
// file) and their paths (host_paths.h), the history and date parsers and the
// administrator check. It is no collector and answers no member itself.
#pragma once

#include <fcntl.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>

#include "common/env/env.h"
#include "common/exception/error.h"
#include "common/io/blocking_calls.h"
#include "common/io/run_bounds.h"
#include "common/io/stream.h"

namespace kvane::util {

using common::exception::Error;

// How host files are read: every open, read and close is a call of Calls
// (made on its helper thread), waited for within Bounds. A file whose open
// or read blocks in the kernel (a hung network or FUSE file, a pseudo file
// that waits for an event) or trickles its bytes therefore holds the run no
// longer than its deadline, and a stop signal ends the wait at once.
struct HostReading {
  std::shared_ptr<common::io::BlockingCalls> Calls;
  common::io::RunBounds Bounds;
  // Keeps the first read that the run's end cut short; null keeps none.
  std::shared_ptr<Error> CutShort;
};

// The process's own: its blocking calls, the run's deadline and stop
// descriptor as start-up set them for the commands, and the record that
// CutShortHostRead answers from.
HostReading ProcessHostReading();

// The first host read of this process, through ProcessHostReading, that the
// run's deadline or a stop signal cut short while it was under way ("read
// <path>: the run's deadline passed"), or none; a read not begun because
// the run had ended already is not one. A file that could not be read by the end of
// the run is what the run failed on, even where a collector tolerates a
// file it cannot read.
Error CutShortHostRead();

// Runs call, which does something to the host file at path that may block
// (op names it: "open", "stat"), as a call of reading. No error once call
// has run; otherwise "<op> <path>: " and the bound's error, and call is
// never run (the bounds had ended already) or abandoned (kept as the run's
// cut-short read): it must own what it touches
// (common::io::BlockingCalls::Run).
[[nodiscard]] Error RunHostCall(const HostReading& reading, const char* op, const std::string& path,
                                std::function<void()> call);

// An open file of the host as its reads see it; shared with the calls that
// read it, which may outlive the HostFile when abandoned.
struct OpenedFile;

// A file of the host opened for reading, never more than its cap. Whatever
// stands at the path (a FIFO without a writer, a terminal, a directory, a
// file that keeps growing, a file whose read blocks) a read of it neither
// blocks past the run's bounds nor fills memory.
class HostFile : public common::io::ReadCloser {
 public:
  // Takes ownership of the open descriptor fd, read as reading says.
  HostFile(int fd, std::string path, int64_t cap, HostReading reading);
  ~HostFile() override;
  HostFile(const HostFile&) = delete;
  HostFile& operator=(const HostFile&) = delete;

  // Delivers the file's bytes in order, at most cap of them in all. A file
  // that goes on past the cap fails the read that reaches beyond it with
  // "read <path>: larger than <cap> bytes"; a failed read is the OsError
  // "read <path>: <reason>"; a read that the run's bounds ended is "read
  // <path>: " and the bound's error, and every later read fails the same.
  [[nodiscard]] Error Read(char* buf, size_t size, size_t& got) override;
  // Appends up to limit more bytes to out; fewer than limit appended means
  // the end was reached. The errors are those of Read, with what was read
  // before them left in out.
  [[nodiscard]] Error Append(size_t limit, std::string& out);
  [[nodiscard]] Error Close() override;

  const std::string& Path() const { return path_; }

 private:
  std::shared_ptr<OpenedFile> file_;
  std::string path_;
  int64_t cap_;
  HostReading reading_;
  int64_t total_ = 0;
  Error ended_;  // the bound that ended the reads
};

// Opens the file at path for reading without waiting (non-blocking, no
// controlling terminal, closed on exec), as a call of reading (by default
// the process's), and checks what was opened, never
// the path before the open: anything but a regular file (a FIFO, a device,
// a directory, a socket) is refused at once with "read <path>: not a
// regular file", and a file whose size passes cap with "read <path>: larger
// than <cap> bytes". An open failure is the OsError "open <path>: <reason>",
// so a missing file can be told apart. An open that the run's bounds ended
// is "open <path>: " and the bound's error.
[[nodiscard]] std::pair<std::unique_ptr<HostFile>, Error> OpenHostFile(
    const std::string& path, int64_t cap, const HostReading& reading = ProcessHostReading());

// The same for the entry name of the directory open as dirFd, not followed
// when it is a symbolic link (the open fails with ELOOP); path names the
// file in errors.
[[nodiscard]] std::pair<std::unique_ptr<HostFile>, Error> OpenHostFileAt(
    int dirFd, const std::string& name, const std::string& path, int64_t cap,
    const HostReading& reading = ProcessHostReading());

// The whole file at path, opened as OpenHostFile does; no text and the
// first error otherwise.
[[nodiscard]] std::pair<std::string, Error> ReadHostFile(
    const std::string& path, int64_t cap, const HostReading& reading = ProcessHostReading());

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
