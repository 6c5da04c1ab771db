/*
 * Accessors that fill in defaults for a logger Config. Each one checks its field, and when the
 * field is empty or out of range it writes a default back, so later calls and direct field reads
 * agree. logLevel and calldepth are const and store nothing.
 */
#include "common/runtime/logger/config.h"

#include <algorithm>

#include "common/runtime/util/process.h"

namespace common::runtime::logger {

const std::string& Config::name() {
  if (Name.empty()) Name = util::ProcessName();
  return Name;
}

const std::string& Config::fileName() {
  if (FileName.empty()) {
    const std::string& process = util::ProcessName();
    // name() may itself store the process name into Name first.
    std::string logger_name = name();
    std::string base = process;
    // A name equal to the process name adds no suffix. "My Logger" gives
    // "<dir>/<process>-MyLogger.log".
    if (logger_name != process) {
      logger_name.erase(std::remove(logger_name.begin(), logger_name.end(), ' '),
                        logger_name.end());
      base += '-';
      base += logger_name;
    }
    FileName = util::InvocationPath();
    FileName += '/';
    FileName += base;
    FileName += ".log";
  }
  return FileName;
}

const std::string& Config::serviceName() {
  if (ServiceName.empty()) ServiceName = util::ProcessName();
  return ServiceName;
}

const LogLevel& Config::logLevel() const { return Level.Empty() ? INFO() : Level; }

const Destination& Config::destination() {
  // A default Destination also falls outside 1..4, so it becomes FILE.
  if (Dest.order < 1 || Dest.order > 4) Dest = FILE_DEST();
  return Dest;
}

int64_t Config::calldepth() const { return RelativeCallDepth > 0 ? RelativeCallDepth : 0; }

int64_t Config::maxSize() {
  if (MaxSize < 1) MaxSize = 20;
  return MaxSize;
}

int64_t Config::maxAge() {
  if (MaxAge < 1) MaxAge = 30;
  return MaxAge;
}

int64_t Config::maxBackups() {
  if (MaxBackups < 1) MaxBackups = 5;
  return MaxBackups;
}

const std::string& Config::filler() {
  if (Filler.empty()) Filler = "-";
  return Filler;
}

void Config::setLogFormat() {
  if (Format.empty()) Format = std::string(kFormatText);
}

}  // namespace common::runtime::logger
