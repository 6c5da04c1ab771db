#pragma once

#include <string>
#include <string_view>
#include <utility>

#include "common/exception/error.h"

namespace common::plugin::protocol::http {

// A request target as binding needs it.
struct Target {
  // The target re-serialised: the path (escaped where needed), then "?" and the
  // query when the target carried one. An absolute-form target keeps its scheme
  // (in lower case) and host.
  std::string Path;
  // The path with percent-escapes decoded; the query plays no part.
  std::string DecodedPath;
};

// Parses an origin-form ("/path?query"), absolute-form ("scheme://host/path?query")
// or asterisk-form ("*") request target. A broken percent-escape in the path
// or any other form is an error.
[[nodiscard]] std::pair<Target, exception::Error> ParseTarget(std::string_view raw);

// The canonical form of a header name: the first letter and every letter after
// a hyphen in upper case, the other letters in lower case. A name holding a
// character not allowed in header names (a blank, for one) is returned unchanged.
std::string CanonicalHeaderKey(std::string_view name);

// True when name is a non-empty token (the characters allowed in header names).
bool ValidHeaderName(std::string_view name);

}  // namespace common::plugin::protocol::http
