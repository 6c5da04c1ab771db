/*
 * Defines the seven log levels and the destinations as function-local statics, so each is built on
 * first use and every call returns the same object, and reads them back from raw JSON tokens. Both
 * parsers normalise a token by trimming outer whitespace and upper-casing it, then compare it with
 * each candidate's quoted value.
 */
#include "common/runtime/logger/level.h"

#include <algorithm>
#include <cctype>

namespace common::runtime::logger {

const LogLevel& OFF() {
  static const LogLevel l{0, "OFF   ", "\"OFF\""};
  return l;
}
const LogLevel& FATAL() {
  static const LogLevel l{10, "FATAL ", "\"FATAL\""};
  return l;
}
const LogLevel& ERROR() {
  static const LogLevel l{20, "ERROR ", "\"ERROR\""};
  return l;
}
const LogLevel& WARN() {
  static const LogLevel l{30, "WARN  ", "\"WARN\""};
  return l;
}
const LogLevel& INFO() {
  static const LogLevel l{40, "INFO  ", "\"INFO\""};
  return l;
}
const LogLevel& DEBUG() {
  static const LogLevel l{50, "DEBUG ", "\"DEBUG\""};
  return l;
}
const LogLevel& TRACE() {
  static const LogLevel l{60, "TRACE ", "\"TRACE\""};
  return l;
}

const Destination& FILE_DEST() {
  static const Destination d{1, "\"FILE\""};
  return d;
}
const Destination& MEMORY_DEST() {
  static const Destination d{2, "\"MEMORY\""};
  return d;
}
const Destination& STDOUT_DEST() {
  // STDOUT shares order 2 with MEMORY. The two differ only by value, and Destination equality
  // compares both fields.
  static const Destination d{2, "\"STDOUT\""};
  return d;
}
const Destination& STDERR_DEST() {
  static const Destination d{3, "\"STDERR\""};
  return d;
}
const Destination& DISCARD_DEST() {
  static const Destination d{4, "\"DISCARD\""};
  return d;
}

namespace {

// Spaces inside the quotes are kept: \" debug \" normalises to \" DEBUG \", which matches no
// value.
std::string NormalizeToken(std::string_view raw) {
  auto is_space = [](unsigned char c) { return std::isspace(c) != 0; };
  while (!raw.empty() && is_space(raw.front())) raw.remove_prefix(1);
  while (!raw.empty() && is_space(raw.back())) raw.remove_suffix(1);
  std::string out(raw);
  std::transform(out.begin(), out.end(), out.begin(),
                 [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
  return out;
}

}  // namespace

LogLevel ParseLevelToken(std::string_view raw) {
  std::string token = NormalizeToken(raw);
  // A quoted debug with surrounding whitespace becomes \"DEBUG\" and matches DEBUG. Anything
  // unmatched, including an unquoted debug, falls through to INFO.
  for (const LogLevel* l : {&OFF(), &FATAL(), &ERROR(), &WARN(), &INFO(), &DEBUG(), &TRACE()}) {
    if (token == l->value) return *l;
  }
  return INFO();
}

Destination ParseDestinationToken(std::string_view raw) {
  std::string token = NormalizeToken(raw);
  // MEMORY is not among the candidates, so \"MEMORY\" falls through to FILE like any unknown
  // token.
  for (const Destination* d : {&FILE_DEST(), &STDOUT_DEST(), &STDERR_DEST(), &DISCARD_DEST()}) {
    if (token == d->value) return *d;
  }
  return FILE_DEST();
}

}  // namespace common::runtime::logger
