#pragma once

#include <string>
#include <string_view>

#include "common/runtime/util/time.h"

namespace common::runtime::logger {

// Pieces of the text line: "YYYY/MM/DD HH:MM:SS.uuuuuu host service txn dir/file:line: LEVEL msg\n".

// Appends v in decimal, zero-padded to at least width digits (width <= 1: no padding).
void itoa(std::string& out, int64_t v, int width);
// Appends "YYYY/MM/DD HH:MM:SS.uuuuuu" of t in UTC (microseconds truncated).
void formatTime(std::string& out, const util::Instant& t);
// Appends the last two elements of file, ":", line, ":" ("????:0:" when unknown).
void formatFileName(std::string& out, std::string_view file, int line);

// Builds a whole line: header fields each followed by one blank, then the
// message, then a line feed unless the message already ends with one.
std::string BuildTextLine(const util::Instant& now, std::string_view host,
                          std::string_view service, std::string_view txn, std::string_view file,
                          int line, std::string_view level_name, std::string_view message);

}  // namespace common::runtime::logger
