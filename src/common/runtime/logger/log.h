#pragma once

#include <memory>
#include <string_view>

#include "common/contextutil/context.h"
#include "common/exception/error.h"
#include "common/io/stream.h"
#include "common/runtime/logger/level.h"
#include "common/runtime/logger/source_loc.h"
#include "common/runtime/util/format.h"

namespace common::runtime::logger {

struct Event;
class Log;
class loggerImpl;

using util::Args;
using Ctx = const contextutil::Context*;

// Changes a logger when applied through With (kinds in logger.h).
class Option {
 public:
  virtual ~Option() = default;
  virtual void apply(loggerImpl& logger) = 0;
};

// The logging interface every component holds. A level-L call writes only when
// the threshold's order is at least L's; nothing is formatted otherwise.
// Error and Fatal join message, one blank and format before formatting.
// The reported source position is the call site (the defaulted loc); the
// WithLevel forms and a positive RelativeCallDepth move it outwards.
// No operation reports a failure to its caller; Fatal does not end the process.
class Log {
 public:
  virtual ~Log() = default;

  virtual void Debug(std::string_view txn, std::string_view format, Args args = {},
                     Loc loc = Loc::current()) = 0;
  virtual void DebugC(Ctx ctx, std::string_view format, Args args = {},
                      Loc loc = Loc::current()) = 0;
  virtual void DebugWithLevel(std::string_view txn, int depth, std::string_view format,
                              Args args = {}, Loc loc = Loc::current()) = 0;
  virtual void Error(std::string_view txn, std::string_view message, std::string_view format,
                     Args args = {}, Loc loc = Loc::current()) = 0;
  virtual void ErrorC(Ctx ctx, std::string_view message, std::string_view format, Args args = {},
                      Loc loc = Loc::current()) = 0;
  virtual void ErrorWithLevel(std::string_view txn, int depth, std::string_view message,
                              std::string_view format, Args args = {},
                              Loc loc = Loc::current()) = 0;
  virtual void Fatal(std::string_view txn, std::string_view message, std::string_view format,
                     Args args = {}, Loc loc = Loc::current()) = 0;
  virtual void FatalC(Ctx ctx, std::string_view message, std::string_view format, Args args = {},
                      Loc loc = Loc::current()) = 0;
  virtual void FatalWithLevel(std::string_view txn, int depth, std::string_view message,
                              std::string_view format, Args args = {},
                              Loc loc = Loc::current()) = 0;
  // The writer that receives text lines.
  virtual io::WriteCloser* GetWriter() = 0;
  virtual void Info(std::string_view txn, std::string_view format, Args args = {},
                    Loc loc = Loc::current()) = 0;
  virtual void InfoC(Ctx ctx, std::string_view format, Args args = {},
                     Loc loc = Loc::current()) = 0;
  virtual void InfoWithLevel(std::string_view txn, int depth, std::string_view format,
                             Args args = {}, Loc loc = Loc::current()) = 0;
  // Writes a caller-built event, bypassing the threshold.
  virtual void LogEvent(Ctx ctx, const Event& event, Loc loc = Loc::current()) = 0;
  virtual LogLevel GetLogLevel() = 0;
  // Replaces the text-line writer (closing the old one); the logger owns w.
  virtual void SetWriter(std::unique_ptr<io::Writer> w) = 0;
  [[nodiscard]] virtual exception::Error Sync() = 0;
  virtual void Trace(std::string_view txn, std::string_view format, Args args = {},
                     Loc loc = Loc::current()) = 0;
  virtual void TraceC(Ctx ctx, std::string_view format, Args args = {},
                      Loc loc = Loc::current()) = 0;
  virtual void TraceWithLevel(std::string_view txn, int depth, std::string_view format,
                              Args args = {}, Loc loc = Loc::current()) = 0;
  virtual void Warn(std::string_view txn, std::string_view format, Args args = {},
                    Loc loc = Loc::current()) = 0;
  virtual void WarnC(Ctx ctx, std::string_view format, Args args = {},
                     Loc loc = Loc::current()) = 0;
  virtual void WarnWithLevel(std::string_view txn, int depth, std::string_view format,
                             Args args = {}, Loc loc = Loc::current()) = 0;
  // Applies each option to this logger, in order, and returns this logger.
  virtual Log* With(std::initializer_list<Option*> options) = 0;
};

}  // namespace common::runtime::logger
