/*
 * Plain error values that carry only text. PlainError keeps a fixed message, and OsError builds
 * its message from an operation, a path and an errno. Both are returned as shared Error pointers.
 */
#include "common/exception/error.h"

#include <cstring>

namespace common::exception {
namespace {

class PlainError : public ErrorBase {
 public:
  explicit PlainError(std::string message) : message_(std::move(message)) {}
  std::string Message() const override { return message_; }

 private:
  std::string message_;
};

}  // namespace

// The verb and the '+' flag are ignored, so a plain error prints the same text for 's' and 'v'.
void ErrorBase::FormatTo(std::string& out, char, bool) const { out += Message(); }

Error MakeError(std::string message) { return std::make_shared<PlainError>(std::move(message)); }

OsError::OsError(std::string op, std::string path, int errnum)
    : op_(std::move(op)), path_(std::move(path)), errnum_(errnum) {}

std::string OsError::Message() const {
  std::string text = op_;
  // With an empty path there is no space: op "open", path "/x" gives "open /x: " followed by the
  // system's text for the errno.
  if (!path_.empty()) {
    text += ' ';
    text += path_;
  }
  text += ": ";
  text += std::strerror(errnum_);
  return text;
}

Error MakeOsError(std::string op, std::string path, int errnum) {
  return std::make_shared<OsError>(std::move(op), std::move(path), errnum);
}

std::string MessageOf(const Error& err) { return err ? err->Message() : "<nil>"; }

}  // namespace common::exception
