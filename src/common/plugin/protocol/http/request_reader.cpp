// The only file that includes the HTTP parser library: it is slow to compile.
#include "common/plugin/protocol/http/request_reader.h"

#include <algorithm>
#include <boost/beast/http/basic_parser.hpp>
#include <boost/beast/http/error.hpp>
#include <cstring>
#include <limits>
#include <string_view>

#include "common/runtime/util/format.h"
#include "common/runtime/util/text.h"

namespace common::plugin::protocol::http {
namespace {

namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using beast::error_code;
using runtime::util::EqualFoldASCII;
using runtime::util::Errorf;

// The parser hands each body piece to the buffer of the current Read call;
// when that buffer is full it reports need_buffer and keeps the rest.
class RequestParser final : public bhttp::basic_parser<true> {
 public:
  RawRequest head;

  void SetDestination(char* dest, size_t room) {
    dest_ = dest;
    room_ = room;
    produced_ = 0;
  }
  size_t produced() const { return produced_; }

 protected:
  // The parser's string view is std::string_view up to Boost 1.80 (with
  // BOOST_BEAST_USE_STD_STRING_VIEW) and Boost's own after that; both
  // convert to std::string_view.
  void on_request_impl(bhttp::verb, beast::string_view method, beast::string_view target,
                       int version, error_code&) override {
    head.Method.assign(method.data(), method.size());
    head.Target.assign(target.data(), target.size());
    head.Version = version;
  }
  void on_response_impl(int, beast::string_view, int, error_code&) override {}
  void on_field_impl(bhttp::field, beast::string_view name, beast::string_view value,
                     error_code&) override {
    head.Fields.emplace_back(std::string(name.data(), name.size()),
                             std::string(value.data(), value.size()));
  }
  void on_header_impl(error_code&) override {}
  void on_body_init_impl(const boost::optional<std::uint64_t>&, error_code&) override {}
  size_t on_body_impl(beast::string_view body, error_code& ec) override {
    return Take({body.data(), body.size()}, ec);
  }
  void on_chunk_header_impl(std::uint64_t, beast::string_view, error_code&) override {}
  size_t on_chunk_body_impl(std::uint64_t, beast::string_view body, error_code& ec) override {
    return Take({body.data(), body.size()}, ec);
  }
  void on_finish_impl(error_code&) override {}

 private:
  size_t Take(std::string_view body, error_code& ec) {
    size_t n = std::min(body.size(), room_);
    if (n > 0) std::memcpy(dest_, body.data(), n);
    dest_ += n;
    room_ -= n;
    produced_ += n;
    if (n < body.size()) ec = bhttp::error::need_buffer;
    return n;
  }

  char* dest_ = nullptr;
  size_t room_ = 0;
  size_t produced_ = 0;
};

Error UnexpectedEOF() { return exception::MakeError("unexpected EOF"); }

// Pulls the body through the parser, reading the stream only when the parser
// needs more bytes and nothing has been produced for the caller yet.
class BodyReader final : public io::Reader {
 public:
  BodyReader(std::unique_ptr<RequestParser> parser, io::Reader* stream, std::string pending,
             std::shared_ptr<std::vector<std::pair<std::string, std::string>>> trailer)
      : parser_(std::move(parser)),
        stream_(stream),
        pending_(std::move(pending)),
        trailer_(std::move(trailer)) {}

  Error Read(char* buf, size_t size, size_t& got) override {
    got = 0;
    if (err_) return err_;
    if (size == 0) return nullptr;
    // Whoever reads a body keeps it whole in memory: a larger one than any
    // request needs is refused before a byte of it is read.
    if (auto announced = parser_->content_length(); announced && *announced > kMaxBodyBytes) {
      err_ = TooLarge();
      return err_;
    }
    // Reads stop at the cap; one byte asked for beyond it tells whether a
    // chunked body goes on.
    size = std::min(size, handedOut_ < kMaxBodyBytes ? kMaxBodyBytes - handedOut_ : 1);
    parser_->SetDestination(buf, size);
    while (!parser_->is_done()) {
      bool need_more = pos_ >= pending_.size();
      if (!need_more) {
        error_code ec;
        pos_ += parser_->put(
            boost::asio::const_buffer(pending_.data() + pos_, pending_.size() - pos_), ec);
        if (ec == bhttp::error::need_buffer) break;
        if (ec == bhttp::error::need_more) {
          need_more = true;
        } else if (ec) {
          return Fail(Errorf("malformed request body: %s", {ec.message()}), got);
        }
      }
      if (!need_more) continue;
      if (parser_->produced() > 0) break;
      if (Error err = Fill()) return Fail(err, got);
    }
    got = parser_->produced();
    // The parser reports the trailer's fields as it did the header block's.
    if (parser_->is_done() && trailer_->empty()) *trailer_ = std::move(parser_->head.Fields);
    handedOut_ += got;
    if (handedOut_ > kMaxBodyBytes) {
      got = 0;
      err_ = TooLarge();
      return err_;
    }
    return nullptr;
  }

 private:
  // Appends up to one buffer of stream bytes behind those not yet consumed.
  Error Fill() {
    pending_.erase(0, pos_);
    pos_ = 0;
    char buf[kReadBufferSize];
    size_t n = 0;
    Error err = stream_->Read(buf, sizeof buf, n);
    pending_.append(buf, n);
    if (err) return err;
    if (n > 0) return nullptr;
    error_code ec;
    parser_->put_eof(ec);
    if (ec == bhttp::error::partial_message) return UnexpectedEOF();
    if (ec) return Errorf("malformed request body: %s", {ec.message()});
    return nullptr;
  }

  // The bytes already handed over stay valid; the error sticks for later calls.
  Error Fail(Error err, size_t& got) {
    got = parser_->produced();
    err_ = std::move(err);
    return err_;
  }

  static Error TooLarge() {
    return Errorf("request body larger than %d bytes", {static_cast<uint64_t>(kMaxBodyBytes)});
  }

  std::unique_ptr<RequestParser> parser_;
  io::Reader* stream_;
  std::string pending_;
  size_t pos_ = 0;
  size_t handedOut_ = 0;
  Error err_;
  std::shared_ptr<std::vector<std::pair<std::string, std::string>>> trailer_;
};

// Finds the empty line that closes the header block as bytes arrive. Each
// byte is looked at once, however the block is split across reads.
class HeaderEndFinder {
 public:
  // Offset just past the closing empty line, or npos when it has not come yet.
  size_t Find(const std::string& block) {
    for (;;) {
      size_t nl = block.find('\n', scan_);
      if (nl == std::string::npos) {
        scan_ = block.size();
        return std::string::npos;
      }
      size_t len = nl - line_start_;
      if (len == 0 || (len == 1 && block[line_start_] == '\r')) return nl + 1;
      line_start_ = scan_ = nl + 1;
    }
  }

 private:
  size_t line_start_ = 0;
  size_t scan_ = 0;
};

bool IsBlank(char c) { return c == ' ' || c == '\t'; }

// Rewrites the header block with CR LF line ends only, joining each
// continuation line to the line before it with one blank. The parser refuses
// bare LF and is not asked to deal with folding.
std::pair<std::string, Error> NormalizeHeaderBlock(std::string_view block) {
  std::string out;
  out.reserve(block.size() + block.size() / 8 + 4);
  bool first = true;
  bool have_field = false;
  while (!block.empty()) {
    size_t nl = block.find('\n');
    std::string_view line = block.substr(0, nl);
    block.remove_prefix(nl + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.empty()) break;  // the closing empty line
    if (first) {
      out.append(line);
      first = false;
      continue;
    }
    if (IsBlank(line.front())) {
      if (!have_field) {
        return {"", exception::MakeError(
                        "malformed HTTP request: continuation line before the first header field")};
      }
      while (!out.empty() && IsBlank(out.back())) out.pop_back();
      while (!line.empty() && IsBlank(line.front())) line.remove_prefix(1);
      out += ' ';
      out.append(line);
      continue;
    }
    out += "\r\n";
    out.append(line);
    have_field = true;
  }
  out += "\r\n\r\n";
  return {std::move(out), nullptr};
}

std::string_view TrimOWS(std::string_view s) {
  while (!s.empty() && IsBlank(s.front())) s.remove_prefix(1);
  while (!s.empty() && IsBlank(s.back())) s.remove_suffix(1);
  return s;
}

// Only chunked (as the last coding) and identity are understood; anything
// else would leave the body undecodable.
Error CheckTransferCodings(const RawRequest& head) {
  for (const auto& [name, value] : head.Fields) {
    if (!EqualFoldASCII(name, "Transfer-Encoding")) continue;
    std::string_view rest = value;
    bool chunked_seen = false;
    while (!rest.empty()) {
      size_t comma = rest.find(',');
      std::string_view coding = TrimOWS(rest.substr(0, comma));
      rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
      if (coding.empty()) continue;
      bool chunked = EqualFoldASCII(coding, "chunked");
      if ((!chunked && !EqualFoldASCII(coding, "identity")) || chunked_seen) {
        return Errorf("unsupported transfer encoding: \"%s\"", {value});
      }
      chunked_seen = chunked;
    }
  }
  return nullptr;
}

}  // namespace

std::pair<RawRequest, Error> ReadRequest(io::Reader* stream) {
  std::string block;
  HeaderEndFinder finder;
  size_t end = std::string::npos;
  char buf[kReadBufferSize];
  // Reading never takes a byte beyond the largest block: kMaxHeaderBytes
  // held without the closing empty line make a block too large.
  while ((end = finder.Find(block)) == std::string::npos) {
    if (block.size() >= kMaxHeaderBytes) {
      return {RawRequest{}, exception::MakeError("malformed HTTP request: header block too large")};
    }
    size_t n = 0;
    Error err = stream->Read(buf, std::min(sizeof buf, kMaxHeaderBytes - block.size()), n);
    if (err) return {RawRequest{}, err};
    if (n == 0) {
      return {RawRequest{}, block.empty() ? exception::MakeError("EOF") : UnexpectedEOF()};
    }
    block.append(buf, n);
  }

  auto [header, err] = NormalizeHeaderBlock(std::string_view(block).substr(0, end));
  if (err) return {RawRequest{}, err};

  auto parser = std::make_unique<RequestParser>();
  // CR insertion can at most double the block.
  parser->header_limit(static_cast<std::uint32_t>(2 * kMaxHeaderBytes + 4));
  // No limit is wanted on the body, but an absent limit is mishandled by this
  // parser version, so the largest value stands in for it.
  parser->body_limit(std::numeric_limits<std::uint64_t>::max());
  error_code ec;
  size_t used = parser->put(boost::asio::const_buffer(header.data(), header.size()), ec);
  if (ec && ec != bhttp::error::need_more) {
    return {RawRequest{}, Errorf("malformed HTTP request: %s", {ec.message()})};
  }
  if (!parser->is_header_done() || used != header.size()) {
    return {RawRequest{}, exception::MakeError("malformed HTTP request")};
  }
  if (Error coding_err = CheckTransferCodings(parser->head)) return {RawRequest{}, coding_err};
  parser->eager(true);

  RawRequest request;
  request.Method = std::move(parser->head.Method);
  request.Target = std::move(parser->head.Target);
  request.Version = parser->head.Version;
  request.Fields = std::move(parser->head.Fields);
  parser->head.Fields.clear();  // from here on it collects the trailer
  request.Trailer = std::make_shared<std::vector<std::pair<std::string, std::string>>>();
  request.Body =
      std::make_unique<BodyReader>(std::move(parser), stream, block.substr(end), request.Trailer);
  return {std::move(request), nullptr};
}

}  // namespace common::plugin::protocol::http
