// Module common::exception: error values (error.h), coded errors that keep
// the call stack where they were made, and the resolving of those stacks
// (frame_table.h). Nothing here throws: errors travel as values.
#pragma once

#include <cstdint>
#include <map>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "common/exception/error.h"
#include "common/exception/frame_table.h"

namespace common::exception {

// A coded error: its message is a fixed identifier such as "JSONFileNotFound";
// it wraps the error that caused it and remembers the call stack where it was made.
class Exception : public ErrorBase {
 public:
  virtual std::string GetErrorCode() const = 0;
  [[nodiscard]] virtual Error GetInnerError() const = 0;
  // Attached data; no coded error made by this system carries any.
  virtual const std::map<std::string, std::string>* GetData() const = 0;
};

// Makes a coded error and captures up to 32 return addresses, starting with
// the caller of New. Names are resolved only when the detailed form is printed.
[[nodiscard]] Error New(std::string code, Error inner = nullptr);

// The code of err when it is a coded error, else its message ("" for none).
std::string CodeOf(const Error& err);

// Appends one "\t\tfunction\n\tfile:line\n" frame per address (the address is
// already one before the return address). Only this executable's own frames
// are resolved; others print as "\t\tunknown:0\n".
void AppendFrames(std::string& out, const std::vector<std::uintptr_t>& pcs, size_t limit);

// Captures up to max return addresses (minus one) of the caller's callers,
// skipping skip frames above the caller of this function.
std::vector<std::uintptr_t> CaptureStack(int skip, int max);

// Resolves one address of this executable to function, source file and line;
// found is clear when it cannot be resolved.
FrameRecord ResolveFrame(std::uintptr_t pc);

// Every source position of one address of this executable, innermost inlined
// call first; empty when the address cannot be resolved.
std::vector<SourceLine> ResolvePositions(std::uintptr_t pc);

// Resolves addresses of the ELF executable at path (as linked, relative to its
// load address) through its debug information and symbol table, the way a
// process resolves its own frames when it carries no frame table. Used by
// the build step that makes that table.
[[nodiscard]] std::pair<std::vector<FrameRecord>, Error> ResolveFileFrames(
    const std::string& path, const std::vector<std::uintptr_t>& pcs);

// Text form of the call stack at the point of the call, for diagnostics.
std::string CurrentStackText();

// A failure thrown rather than returned, where no error value can travel. It
// records the call stack where it is made: a catch runs only after the stack
// has unwound, so the catcher could otherwise show only its own callers.
class Failure : public std::runtime_error {
 public:
  explicit Failure(const std::string& what);
  // The call stack from the function that made the failure outwards, in the
  // form of CurrentStackText.
  std::string StackText() const;

 private:
  std::vector<std::uintptr_t> stack_;
};

}  // namespace common::exception
