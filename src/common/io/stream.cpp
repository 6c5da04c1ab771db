#include "common/io/stream.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "common/io/fd.h"

namespace common::io {
namespace {

class StringReader : public ReadCloser {
 public:
  explicit StringReader(std::string data) : data_(std::move(data)) {}
  Error Read(char* buf, size_t size, size_t& got) override {
    got = std::min(size, data_.size() - pos_);
    std::memcpy(buf, data_.data() + pos_, got);
    pos_ += got;
    return nullptr;
  }
  Error Close() override { return nullptr; }

 private:
  std::string data_;
  size_t pos_ = 0;
};

// A stream over a descriptor; Close closes it only when it is owned.
template <class Stream>
class fdStream : public Stream {
 public:
  fdStream(int fd, bool own) : fd_(fd), own_(own) {}
  ~fdStream() override { fdStream::Close(); }
  Error Close() override {
    if (own_ && fd_ >= 0) {
      int rc = ::close(fd_);
      fd_ = -1;
      if (rc != 0) return exception::MakeOsError("close", "", errno);
    }
    return nullptr;
  }

 protected:
  int fd_;

 private:
  bool own_;
};

class FdReader : public fdStream<ReadCloser> {
 public:
  using fdStream::fdStream;
  Error Read(char* buf, size_t size, size_t& got) override {
    got = 0;
    if (fd_ < 0) return exception::MakeError("read: file already closed");
    for (;;) {
      ssize_t n = ::read(fd_, buf, size);
      if (n >= 0) {
        got = static_cast<size_t>(n);
        return nullptr;
      }
      if (errno != EINTR) return exception::MakeOsError("read", "", errno);
    }
  }
};

class FdWriter : public fdStream<WriteCloser> {
 public:
  using fdStream::fdStream;
  Error Write(std::string_view data) override {
    if (fd_ < 0) return exception::MakeError("write: file already closed");
    return WriteAll(fd_, data, "");
  }
};

class DiscardWriter : public WriteCloser {
 public:
  Error Write(std::string_view) override { return nullptr; }
  Error Close() override { return nullptr; }
};

}  // namespace

Error ReadAll(Reader& r, std::string& out) {
  char buf[4096];
  for (;;) {
    size_t got = 0;
    Error err = r.Read(buf, sizeof buf, got);
    out.append(buf, got);
    if (err) return err;
    if (got == 0) return nullptr;
  }
}

std::unique_ptr<ReadCloser> NewStringReader(std::string data) {
  return std::make_unique<StringReader>(std::move(data));
}
std::unique_ptr<ReadCloser> NewFdReader(int fd, bool own) {
  return std::make_unique<FdReader>(fd, own);
}
std::unique_ptr<WriteCloser> NewFdWriter(int fd, bool own) {
  return std::make_unique<FdWriter>(fd, own);
}
std::unique_ptr<WriteCloser> NewDiscardWriter() { return std::make_unique<DiscardWriter>(); }

}  // namespace common::io
