#pragma once

#include <utility>

#include "common/exception/error.h"
#include "common/runtime/logger/config.h"
#include "common/runtime/logger/log.h"

namespace common::runtime::logger {

// The process-wide registry maps logger names to loggers; it always holds
// "Discard-Logger". Entries live until exit and are never replaced.

// Registers a new logger under config.name(), or returns the one already there
// with the error "LoggerAlreadyInitialized for name :: %s and File :: %s".
[[nodiscard]] std::pair<Log*, exception::Error> Create(const Config& config);
// Reconfigures the registered logger in place, or creates it.
[[nodiscard]] std::pair<Log*, exception::Error> Update(const Config& config);
// The logger registered under the process name, created with defaults if absent.
Log* Get();
// The logger registered under name ("" means the process name). An unknown
// name other than the process name throws std::runtime_error
// "logger with Name: %s does not exist".
Log* GetViaName(const std::string& name);

}  // namespace common::runtime::logger
