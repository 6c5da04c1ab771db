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
inline constexpr size_t kMaxLineBytes = size_t{64} * 1024;

// The text of EndOfFile().
inline constexpr const char* kEndOfFile = "End of File";

// The error ReadLine gives once the lines have run out. It is told apart by
// IsEndOfFile, from its type: another error with the same text is no end.
Error EndOfFile();
bool IsEndOfFile(const Error& err);

// Reads a stream line by line.
class procReader {
 public:
  virtual ~procReader() = default;
  [[nodiscard]] virtual Error Close() = 0;
  // The next line without its end ("\n", or "\r\n"), or "" and an error
  // once the lines have ended: EndOfFile() at the end of the stream or at a
  // line longer than kMaxLineBytes; the read's own error when reading the
  // stream fails, after the whole lines read before the failure (a partial
  // line before it is not one). The same error is then given for good.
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
  Error readErr_;  // the failed read that ended the stream
  Error end_;      // set once the lines have ended: what ReadLine gives from then on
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
