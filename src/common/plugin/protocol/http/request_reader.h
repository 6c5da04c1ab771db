#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "common/exception/error.h"
#include "common/io/stream.h"

namespace common::plugin::protocol::http {

using exception::Error;

// The request is read through one buffer of this size.
inline constexpr size_t kReadBufferSize = 4096;
// Largest header block (request line to the closing empty line) accepted, so
// that endless garbage cannot exhaust memory.
inline constexpr size_t kMaxHeaderBytes = 1 << 20;
// Largest body handed out. A body announced as larger fails at its first
// read, a chunked one once it grows past this; requests that never read
// their body are not affected. The configuration route, the one route that
// reads a body, sets its own lower limit (4 MiB) and reports it itself.
inline constexpr size_t kMaxBodyBytes = size_t{8} << 20;

// One request message as it came off the stream, before it is bound to a route.
struct RawRequest {
  std::string Method;
  std::string Target;  // the request target exactly as sent
  int Version = 0;     // 10 or 11
  // Header fields in order of arrival, names as sent, values trimmed;
  // continuation lines are already joined to the line before with one blank.
  std::vector<std::pair<std::string, std::string>> Fields;
  // The body, delimited by Content-Length or chunked coding and empty with
  // neither. Never null. Bytes are pulled from the stream only as it is read;
  // a body cut short gives its reader "unexpected EOF", one beyond
  // kMaxBodyBytes an error that says so.
  std::unique_ptr<io::Reader> Body;
  // The fields of a chunked body's trailer, as Fields holds those of the
  // header block; filled once Body has been read to its end, and empty
  // before. Never null.
  std::shared_ptr<std::vector<std::pair<std::string, std::string>>> Trailer;
};

// Reads one HTTP/1.0 or HTTP/1.1 request from stream. Lines may end in CR LF
// or in LF alone. Reading stops at the empty line that closes the header
// block; the body reader takes over the stream (and any bytes read ahead) from
// there, so stream must outlive it. Transfer codings other than chunked and
// identity are refused. Empty input gives the error "EOF"; input that ends
// inside the header block gives "unexpected EOF".
[[nodiscard]] std::pair<RawRequest, Error> ReadRequest(io::Reader* stream);

}  // namespace common::plugin::protocol::http
