#pragma once

#include <memory>
#include <string>
#include <string_view>

namespace common::exception {

// An error value. Operations that can fail return one beside their result; a
// null Error means success. Errors are immutable and shared freely.
class ErrorBase {
 public:
  virtual ~ErrorBase() = default;
  // The message: for a coded error its code alone.
  virtual std::string Message() const = 0;
  // Appends the text form for a directive: verb is 's' or 'v'; plus is the '+' flag.
  // Plain errors print their message for both; coded errors print code, stack and cause.
  virtual void FormatTo(std::string& out, char verb, bool plus) const;
};

using Error = std::shared_ptr<const ErrorBase>;

// A plain error carrying a fixed text.
[[nodiscard]] Error MakeError(std::string message);

// A plain error for an operating-system failure: errno is kept so callers can
// tell "file not found" from "permission denied".
class OsError : public ErrorBase {
 public:
  OsError(std::string op, std::string path, int errnum);
  std::string Message() const override;
  int Errno() const { return errnum_; }

 private:
  std::string op_;
  std::string path_;
  int errnum_;
};
[[nodiscard]] Error MakeOsError(std::string op, std::string path, int errnum);

// The message of err, or "<nil>" for no error.
std::string MessageOf(const Error& err);

}  // namespace common::exception
