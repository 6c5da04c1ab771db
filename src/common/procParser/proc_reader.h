#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <utility>

#include "common/exception/error.h"
#include "common/io/stream.h"
#include "common/procParser/config.h"

namespace common::procParser {

using common::exception::Error;

// The longest line, line end included, that the scanner accepts.
inline constexpr size_t kMaxLineBytes = 64 * 1024;

// The text of ReadLine's error once the scan has ended, whatever ended it.
inline constexpr const char* kEndOfFile = "End of File";

// Reads a stream line by line.
class procReader {
 public:
  virtual ~procReader() = default;
  [[nodiscard]] virtual Error Close() = 0;
  // The next line without its end ("\n", or "\r\n"), or "" and the error
  // "End of File" once the stream is exhausted, a read fails or a line is
  // longer than kMaxLineBytes.
  [[nodiscard]] virtual std::pair<std::string, Error> ReadLine() = 0;
};

// A buffered line scanner over a stream that it does not own.
class procReaderScanner : public procReader {
 public:
  explicit procReaderScanner(common::io::ReadCloser& reader) : reader_(reader) {}
  [[nodiscard]] Error Close() override;
  [[nodiscard]] std::pair<std::string, Error> ReadLine() override;

 private:
  // Reads more of the stream into the buffer; false at its end or on failure.
  bool fill();

  common::io::ReadCloser& reader_;
  std::string buffer_;
  size_t start_ = 0;  // first unread byte of buffer_
  bool atEnd_ = false;
  bool done_ = false;
};

class procReaderFactory {
 public:
  virtual ~procReaderFactory() = default;
  virtual std::unique_ptr<procReader> GetReader(const Config& config,
                                                common::io::ReadCloser& stream) = 0;
};

class procReaderFactoryImpl : public procReaderFactory {
 public:
  std::unique_ptr<procReader> GetReader(const Config& config,
                                        common::io::ReadCloser& stream) override;
};

}  // namespace common::procParser
