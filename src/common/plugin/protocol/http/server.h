// Module common::plugin::protocol::http: HTTP/1.x over the plug-in's
// streams: reading one bounded request, matching its path (router.h) and
// writing the raw HTTP/1.1 response. It decides no route's answer.
#pragma once

#include <cstddef>
#include <memory>
#include <string_view>

#include "common/io/stream.h"
#include "common/plugin/protocol/protocol.h"

namespace common::plugin::protocol::http {

// The longest header value written, in bytes as written (printable ASCII,
// other bytes as \xNN); a longer one is cut and names its whole length. An
// excerpt of common::runtime::util::Excerpt in plain ASCII fits.
inline constexpr size_t kMaxHeaderValueBytes = 256;

// A Server that reads one HTTP/1.x request from reader and writes one raw
// HTTP/1.1 response to writer. Neither stream is owned or closed; both must
// outlive the server and the request body it hands out.
std::unique_ptr<Server> NewServer(io::Reader* reader, io::Writer* writer);

// The standard reason phrase of an HTTP status code, "" for an unknown code.
std::string_view StatusText(int status);

}  // namespace common::plugin::protocol::http
