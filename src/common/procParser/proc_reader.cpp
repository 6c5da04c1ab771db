#include "common/procParser/proc_reader.h"

#include "common/exception/error.h"

namespace common::procParser {
namespace {

class endOfFileError : public common::exception::ErrorBase {
 public:
  std::string Message() const override { return kEndOfFile; }
};

}  // namespace

Error EndOfFile() {
  static const Error end = std::make_shared<endOfFileError>();
  return end;
}

bool IsEndOfFile(const Error& err) {
  return dynamic_cast<const endOfFileError*>(err.get()) != nullptr;
}

Error procReaderScanner::Close() { return reader_.Close(); }

bool procReaderScanner::fill() {
  if (atEnd_) return false;
  // Drop what has been handed out so the buffer never holds more than one
  // line's worth plus one read.
  if (start_ > 0) {
    buffer_.erase(0, start_);
    start_ = 0;
  }
  char chunk[8192];
  size_t got = 0;
  Error err = reader_.Read(chunk, sizeof chunk, got);
  buffer_.append(chunk, got);
  if (err) readErr_ = std::move(err);
  if (readErr_ || got == 0) atEnd_ = true;
  return got > 0;
}

std::pair<std::string, Error> procReaderScanner::ReadLine() {
  while (!end_) {
    size_t newline = buffer_.find('\n', start_);
    if (newline != std::string::npos) {
      if (newline + 1 - start_ > kMaxLineBytes) break;
      std::string line = buffer_.substr(start_, newline - start_);
      start_ = newline + 1;
      if (!line.empty() && line.back() == '\r') line.pop_back();
      return {std::move(line), nullptr};
    }
    if (buffer_.size() - start_ > kMaxLineBytes) break;
    if (fill()) continue;
    // The last line need not end with a newline; an empty rest is no line,
    // and neither is the rest before a failed read, which may be cut short.
    if (buffer_.size() == start_ || readErr_) break;
    std::string line = buffer_.substr(start_);
    start_ = buffer_.size();
    if (line.back() == '\r') line.pop_back();
    return {std::move(line), nullptr};
  }
  if (!end_) {
    end_ = readErr_ ? readErr_ : EndOfFile();
    buffer_.clear();
    start_ = 0;
  }
  return {"", end_};
}

std::unique_ptr<procReader> procReaderFactoryImpl::GetReader(const Config&,
                                                             common::io::ReadCloser& stream) {
  return std::make_unique<procReaderScanner>(stream);
}

}  // namespace common::procParser
