// Module common::io: byte streams (this file), descriptors, reads and writes
// bounded by the run's deadline and stop signal (run_bounds.h), and the held
// standard-error writer. It parses nothing: HTTP is common::plugin's.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

#include "common/exception/error.h"

namespace common::io {

using exception::Error;

// A readable byte stream. Read fills up to size bytes and sets got; got == 0
// with no error means the end of the stream.
class Reader {
 public:
  virtual ~Reader() = default;
  [[nodiscard]] virtual Error Read(char* buf, size_t size, size_t& got) = 0;
};

class ReadCloser : public Reader {
 public:
  [[nodiscard]] virtual Error Close() = 0;
};

// A writable byte stream; Write writes all of data or returns an error.
class Writer {
 public:
  virtual ~Writer() = default;
  [[nodiscard]] virtual Error Write(std::string_view data) = 0;
};

class WriteCloser : public Writer {
 public:
  [[nodiscard]] virtual Error Close() = 0;
};

// Reads r to its end, appending to out.
[[nodiscard]] Error ReadAll(Reader& r, std::string& out);

// An in-memory stream over a text; Close does nothing.
std::unique_ptr<ReadCloser> NewStringReader(std::string data);

// Collects everything written into a text; Close does nothing.
class StringWriter : public WriteCloser {
 public:
  [[nodiscard]] Error Write(std::string_view data) override {
    buffer_.append(data);
    return nullptr;
  }
  [[nodiscard]] Error Close() override { return nullptr; }
  const std::string& str() const { return buffer_; }
  std::string& str() { return buffer_; }

 private:
  std::string buffer_;
};

// Streams over a file descriptor. With own set, Close closes the descriptor;
// otherwise Close does nothing (the standard streams are never closed here).
std::unique_ptr<ReadCloser> NewFdReader(int fd, bool own);
std::unique_ptr<WriteCloser> NewFdWriter(int fd, bool own);

// A writer that discards everything.
std::unique_ptr<WriteCloser> NewDiscardWriter();

}  // namespace common::io
