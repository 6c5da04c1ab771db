#pragma once

#include <string>
#include <string_view>

#include "common/runtime/logger/source_loc.h"
#include "common/runtime/util/time.h"

namespace common::runtime::logger {

class loggerImpl;

// One text line: "YYYY/MM/DD HH:MM:SS.uuuuuu host service txn dir/file:line: LEVEL message\n",
// every header field followed by exactly one blank even when it is empty.

// Appends v in decimal, zero-padded to at least width digits (width <= 1: no
// padding); negative values print as 0.
void itoa(std::string& out, int64_t v, int width);
// Appends "YYYY/MM/DD HH:MM:SS.uuuuuu" of t in UTC (microseconds truncated).
void formatTime(std::string& out, const util::Instant& t);
// Appends the last two elements of file, ":", line, ":" ("????:0:" when file is empty).
void formatFileName(std::string& out, std::string_view file, int line);

// Builds a whole line: the header, the message, then a line feed unless the
// message already ends with one. The transaction is escaped as a log value
// (util::AppendEscaped); the message is taken as it is, its values having
// been escaped when it was formatted.
std::string BuildTextLine(const util::Instant& now, std::string_view host, std::string_view service,
                          std::string_view txn, std::string_view file, int line,
                          std::string_view level_name, std::string_view message);

// Writes one line for logger with its clock, host and service name, the
// source position of loc moved depth callers out. The line goes to the
// logger's writer in one write call; a failed write loses it silently.
void textFormat(loggerImpl& logger, const Loc& loc, int depth, std::string_view txn,
                std::string_view level_name, std::string_view message);

}  // namespace common::runtime::logger
