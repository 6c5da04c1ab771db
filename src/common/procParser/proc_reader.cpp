#include "common/procParser/proc_reader.h"

#include "common/exception/error.h"

namespace common::procParser {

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
  if (err || got == 0) atEnd_ = true;
  return got > 0;
}

std::pair<std::string, Error> procReaderScanner::ReadLine() {
  while (!done_) {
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
    // The last line need not end with a newline; an empty rest is no line.
    if (buffer_.size() == start_) break;
    std::string line = buffer_.substr(start_);
    start_ = buffer_.size();
    if (line.back() == '\r') line.pop_back();
    return {std::move(line), nullptr};
  }
  done_ = true;
  buffer_.clear();
  start_ = 0;
  return {"", common::exception::MakeError(kEndOfFile)};
}

std::unique_ptr<procReader> procReaderFactoryImpl::GetReader(const Config&,
                                                             common::io::ReadCloser& stream) {
  return std::make_unique<procReaderScanner>(stream);
}

}  // namespace common::procParser
