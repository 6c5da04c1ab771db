/*
 * Tests ReadRequest by feeding it scripted readers and checking the parsed request line, the
 * header fields, the size limits and the body framing. ScriptedReader hands out fixed pieces of
 * input and counts its reads, so a test can check how far the parser reads. Drain pulls a returned
 * body to its end the way a handler would. Header-block failures come back from ReadRequest with a
 * null Body. Body failures appear only when the body is read, and every later read returns the
 * same error.
 */
#include "common/plugin/protocol/http/request_reader.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <deque>

namespace common::plugin::protocol::http {
namespace {

// Hands out the given pieces one per Read, like a pipe whose writer pauses
// between them. Once they are used up it reports an error instead of
// blocking, so a reader that asks for more than it needs is caught.
class ScriptedReader : public io::Reader {
 public:
  ScriptedReader(std::initializer_list<std::string> pieces, bool eof_at_end = false)
      : pieces_(pieces), eof_at_end_(eof_at_end) {}

  // Each call copies at most size bytes from the front piece; a piece longer than size is split
  // over several calls, and a piece is never merged with the next one.
  Error Read(char* buf, size_t size, size_t& got) override {
    ++reads;
    got = 0;
    if (pieces_.empty()) {
      // With eof_at_end, the exhausted script returns no error and got == 0, which readers treat
      // as end of stream; without it the read fails, so any read past the script shows up as an
      // error.
      return eof_at_end_ ? nullptr : exception::MakeError("read would block");
    }
    std::string& front = pieces_.front();
    got = std::min(size, front.size());
    std::memcpy(buf, front.data(), got);
    front.erase(0, got);
    if (front.empty()) pieces_.pop_front();
    return nullptr;
  }

  // Counts every call, including those made after the script is used up, so tests can check that
  // the parser made no extra reads.
  int reads = 0;

 private:
  std::deque<std::string> pieces_;
  bool eof_at_end_;
};

// Reads a body to its end in small steps, as a handler would.
std::pair<std::string, Error> Drain(io::Reader& body, size_t step = 3) {
  std::string out;
  std::vector<char> buf(step);
  for (;;) {
    size_t got = 0;
    // The bytes are appended before the error is checked, so bytes returned together with a
    // failure still reach out.
    Error err = body.Read(buf.data(), buf.size(), got);
    out.append(buf.data(), got);
    // Stops at the first error or at a zero-byte read, and returns what was read so far along with
    // that error.
    if (err || got == 0) return {out, err};
  }
}

using Fields = std::vector<std::pair<std::string, std::string>>;

TEST(ReadRequestTest, RequestLineAndFields) {
  struct Case {
    const char* name;
    std::string input;
    std::string target;
    Fields fields;
  };
  const Case cases[] = {
      {"crlf",
       "GET /kelvane HTTP/1.1\r\nX-Request-Id: 42\r\n\r\n",
       "/kelvane",
       {{"X-Request-Id", "42"}}},
      {"bare lf",
       "GET /kelvane HTTP/1.1\nx-request-id: 42\nHost: h\n\n",
       "/kelvane",
       {{"x-request-id", "42"}, {"Host", "h"}}},
      {"mixed line ends",
       "GET /a?x=1 HTTP/1.0\r\nA: 1\nB: 2\r\n\n",
       "/a?x=1",
       {{"A", "1"}, {"B", "2"}}},
      {"no fields", "GET * HTTP/1.1\n\n", "*", {}},
      {"values trimmed", "GET / HTTP/1.1\r\nA: \t padded \t\r\n\r\n", "/", {{"A", "padded"}}},
      {"repeated field", "GET / HTTP/1.1\r\nA: 1\r\nA: 2\r\n\r\n", "/", {{"A", "1"}, {"A", "2"}}},
      {"obs-fold joined with one blank",
       "GET / HTTP/1.1\r\nA: one  \r\n   two\r\n\tthree\r\nB: x\r\n\r\n",
       "/",
       {{"A", "one two three"}, {"B", "x"}}},
      {"obs-fold with bare lf", "GET / HTTP/1.1\nA: one\n two\n\n", "/", {{"A", "one two"}}},
      {"absolute form",
       "GET http://agent:8080/kelvane HTTP/1.1\r\n\r\n",
       "http://agent:8080/kelvane",
       {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedReader in({c.input});
    auto [req, err] = ReadRequest(&in);
    // The message is streamed only when the assertion fails, which is the only case in which err
    // is non-null.
    ASSERT_EQ(err, nullptr) << err->Message();
    EXPECT_EQ(req.Target, c.target);
    EXPECT_EQ(req.Fields, c.fields);
    // Without Content-Length or chunking the body is still a reader, one that yields nothing.
    ASSERT_NE(req.Body, nullptr);
    auto [body, body_err] = Drain(*req.Body);
    EXPECT_EQ(body_err, nullptr);
    EXPECT_EQ(body, "");
  }
}

TEST(ReadRequestTest, MethodAndVersionAreParsed) {
  ScriptedReader in({"POST /x HTTP/1.0\r\n\r\n"});
  auto [req, err] = ReadRequest(&in);
  ASSERT_EQ(err, nullptr);
  EXPECT_EQ(req.Method, "POST");
  // For "HTTP/1.0" the Version field holds 10.
  EXPECT_EQ(req.Version, 10);
}

TEST(ReadRequestTest, HeaderBlockSplitAcrossReads) {
  // The pieces cut through the target, through a field value, and between a CR and its LF, so the
  // parser must carry partial lines across reads.
  ScriptedReader in({"GET /kel", "vane HTTP/1.1\r", "\nX-Request-Id: 4", "2\r\n\r", "\n"});
  auto [req, err] = ReadRequest(&in);
  ASSERT_EQ(err, nullptr) << err->Message();
  EXPECT_EQ(req.Target, "/kelvane");
  EXPECT_EQ(req.Fields, (Fields{{"X-Request-Id", "42"}}));
}

TEST(ReadRequestTest, BadInputIsRefused) {
  struct Case {
    const char* name;
    std::string input;
    std::string message;  // exact when set
  };
  const Case cases[] = {
      {"empty input", "", "EOF"},
      {"ends after the request line", "GET / HTTP/1.1\r\n", "unexpected EOF"},
      {"ends inside the header block", "GET / HTTP/1.1\r\nA: 1\r\nB: 2", "unexpected EOF"},
      {"ends without line end", "GET / HTTP/1.1", "unexpected EOF"},
      {"empty first line", "\r\nGET / HTTP/1.1\r\n\r\n", ""},
      {"request line without version", "GET /\r\n\r\n", ""},
      {"request line with extra word", "GET / HTTP/1.1 x\r\n\r\n", ""},
      {"unknown protocol", "GET / FTP/1.1\r\n\r\n", ""},
      {"HTTP/2.0", "GET / HTTP/2.0\r\n\r\n", ""},
      {"blank inside target", "GET /a b HTTP/1.1\r\n\r\n", ""},
      {"field without colon", "GET / HTTP/1.1\r\nNoColon\r\n\r\n", ""},
      {"blank inside field name", "GET / HTTP/1.1\r\nBad Name: x\r\n\r\n", ""},
      {"fold before the first field", "GET / HTTP/1.1\r\n folded: x\r\n\r\n", ""},
      {"bare CR inside a line", "GET / HTTP/1.1\r\nA: 1\r2\r\n\r\n", ""},
      {"bad Content-Length", "POST / HTTP/1.1\r\nContent-Length: ten\r\n\r\n", ""},
      {"overflowing Content-Length",
       "POST / HTTP/1.1\r\nContent-Length: 99999999999999999999999\r\n\r\n", ""},
      {"negative Content-Length", "POST / HTTP/1.1\r\nContent-Length: -1\r\n\r\n", ""},
      {"conflicting Content-Length",
       "POST / HTTP/1.1\r\nContent-Length: 1\r\nContent-Length: 2\r\n\r\nab", ""},
      {"Content-Length list that disagrees", "POST / HTTP/1.1\r\nContent-Length: 1, 2\r\n\r\nab",
       ""},
      {"Content-Length beside chunked",
       "POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\nContent-Length: 1\r\n\r\n", ""},
      {"gzip coding", "POST / HTTP/1.1\r\nTransfer-Encoding: gzip\r\n\r\n",
       "unsupported transfer encoding: \"gzip\""},
      {"gzip before chunked", "POST / HTTP/1.1\r\nTransfer-Encoding: gzip, chunked\r\n\r\n",
       "unsupported transfer encoding: \"gzip, chunked\""},
      {"chunked not last", "POST / HTTP/1.1\r\nTransfer-Encoding: chunked, identity\r\n\r\n",
       "unsupported transfer encoding: \"chunked, identity\""},
      {"binary garbage", std::string("\x00\xff\x13\x37\n\x80\x81\n\n", 9), ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The input ends in EOF rather than a read error, so truncated inputs report "EOF" or
    // "unexpected EOF" instead of "read would block".
    ScriptedReader in({c.input}, /*eof_at_end=*/true);
    auto [req, err] = ReadRequest(&in);
    ASSERT_NE(err, nullptr);
    EXPECT_FALSE(err->Message().empty());
    if (!c.message.empty()) {
      EXPECT_EQ(err->Message(), c.message);
    }
    // A refused header block hands back no body reader at all.
    EXPECT_EQ(req.Body, nullptr);
  }
}

TEST(ReadRequestTest, HugeHeaderBlockIsRefusedWithoutReadingForever) {
  // An endless stream of header lines: reading must stop at the cap.
  class Endless : public io::Reader {
   public:
    Error Read(char* buf, size_t size, size_t& got) override {
      // The offset (total + got) continues the line pattern across calls, whatever size each call
      // asks for.
      static const std::string line = "X-Filler: aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa\r\n";
      if (total == 0) {
        const std::string start = "GET / HTTP/1.1\r\n";
        got = std::min(size, start.size());
        std::memcpy(buf, start.data(), got);
      } else {
        // Header lines without end, however few bytes are asked for.
        for (got = 0; got < size; ++got) buf[got] = line[(total + got) % line.size()];
      }
      // total is always the number of bytes handed out so far, and the check at the end uses it to
      // bound how far ReadRequest read.
      total += got;
      return nullptr;
    }
    size_t total = 0;
  } in;
  auto [req, err] = ReadRequest(&in);
  ASSERT_NE(err, nullptr);
  EXPECT_EQ(err->Message(), "malformed HTTP request: header block too large");
  // The parser may overshoot the cap by at most one read buffer before it stops.
  EXPECT_LE(in.total, kMaxHeaderBytes + kReadBufferSize);
}

// A header block, request line to the closing empty line, of exactly size
// bytes, followed by more input.
std::string HeaderBlockOfSize(size_t size) {
  const std::string head = "GET / HTTP/1.1\r\nBig: ";
  const std::string tail = "\r\n\r\n";
  // head is 21 bytes and tail is 4, so size must be at least 25; the 'v' filler pads the block to
  // exactly size bytes.
  return head + std::string(size - head.size() - tail.size(), 'v') + tail;
}

TEST(ReadRequestTest, TheHeaderBlockLimitIsExact) {
  struct Case {
    const char* name;
    size_t size;
    bool accepted;
  } cases[] = {
      {"exactly the limit", kMaxHeaderBytes, true},
      {"one byte more", kMaxHeaderBytes + 1, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Bytes after the block are there, so only the block's size can refuse
    // it, never the end of the input.
    ScriptedReader in({HeaderBlockOfSize(c.size) + "after the block"}, true);
    auto [req, err] = ReadRequest(&in);
    if (c.accepted) {
      ASSERT_EQ(err, nullptr) << err->Message();
      ASSERT_EQ(req.Fields.size(), 1u);
      // The value is the block size less the 25 bytes of head and tail.
      EXPECT_EQ(req.Fields[0].second, std::string(c.size - 25, 'v'));
    } else {
      ASSERT_NE(err, nullptr);
      EXPECT_EQ(err->Message(), "malformed HTTP request: header block too large");
    }
  }
}

TEST(ReadRequestTest, LargeButAcceptableHeaderBlock) {
  std::string value(200000, 'v');
  // The whole block, the 200000-byte value plus 22 framing bytes, is below kMaxHeaderBytes, so it
  // must be accepted in full.
  ScriptedReader in({"GET / HTTP/1.1\nBig: " + value + "\n\n"});
  auto [req, err] = ReadRequest(&in);
  ASSERT_EQ(err, nullptr) << err->Message();
  EXPECT_EQ(req.Fields, (Fields{{"Big", value}}));
}

TEST(ReadRequestTest, ReadsInBuffersOfAtMost4096Bytes) {
  class Recording : public io::Reader {
   public:
    explicit Recording(std::string data) : data_(std::move(data)) {}
    Error Read(char* buf, size_t size, size_t& got) override {
      // Records the largest size any Read call asked for.
      largest = std::max(largest, size);
      // Once the data is used up, got becomes 0 and the call returns no error, which signals end
      // of stream.
      got = std::min(size, data_.size() - pos_);
      std::memcpy(buf, data_.data() + pos_, got);
      pos_ += got;
      return nullptr;
    }
    size_t largest = 0;

   private:
    std::string data_;
    size_t pos_ = 0;
  } in("GET / HTTP/1.1\r\nA: " + std::string(10000, 'a') + "\r\n\r\n");
  auto [req, err] = ReadRequest(&in);
  ASSERT_EQ(err, nullptr);
  // The 10000-byte field needs several reads, yet none of them may ask for more than
  // kReadBufferSize.
  EXPECT_EQ(in.largest, kReadBufferSize);
}

TEST(ReadRequestTest, NoBodyWithoutLengthOrChunkingEvenWhenBytesFollow) {
  // The trailing bytes are not a body: without framing headers the body ends at once.
  ScriptedReader in({"GET / HTTP/1.1\r\n\r\nextra bytes that belong to nobody"});
  auto [req, err] = ReadRequest(&in);
  ASSERT_EQ(err, nullptr);
  auto [body, body_err] = Drain(*req.Body);
  EXPECT_EQ(body_err, nullptr);
  EXPECT_EQ(body, "");
}

TEST(ReadRequestTest, StopsReadingAtTheEndOfTheHeaderBlock) {
  // The script has nothing after the header block: any further read fails.
  ScriptedReader in({"GET / HTTP/1.1\r\n\r\n"});
  auto [req, err] = ReadRequest(&in);
  ASSERT_EQ(err, nullptr) << err->Message();
  // The whole request arrives in one piece, and the parser stops at the empty line without asking
  // for more; a second read would fail.
  EXPECT_EQ(in.reads, 1);
  auto [body, body_err] = Drain(*req.Body);
  EXPECT_EQ(body_err, nullptr);
  // Draining an empty body must not touch the stream at all.
  EXPECT_EQ(in.reads, 1);
}

TEST(ReadRequestTest, BodyIsReadLazily) {
  ScriptedReader in({"POST / HTTP/1.1\r\nContent-Length: 8\r\n\r\nab", "cdef", "gh"});
  auto [req, err] = ReadRequest(&in);
  ASSERT_EQ(err, nullptr);
  // The first piece also carries "ab"; those read-ahead bytes are kept for the body instead of
  // being lost.
  EXPECT_EQ(in.reads, 1);
  char buf[16];
  size_t got = 0;
  ASSERT_EQ(req.Body->Read(buf, sizeof buf, got), nullptr);
  EXPECT_EQ(std::string(buf, got), "ab");  // bytes read ahead come first, no waiting
  EXPECT_EQ(in.reads, 1);
  auto [rest, rest_err] = Drain(*req.Body);
  EXPECT_EQ(rest_err, nullptr);
  EXPECT_EQ(rest, "cdefgh");
}

TEST(ReadRequestTest, Bodies) {
  struct Case {
    const char* name;
    std::string input;
    std::string body;
  };
  const Case cases[] = {
      {"content length", "POST / HTTP/1.1\r\nContent-Length: 5\r\n\r\nhelloIGNORED", "hello"},
      {"zero content length", "POST / HTTP/1.1\r\nContent-Length: 0\r\n\r\nIGNORED", ""},
      {"equal Content-Length repeated",
       "POST / HTTP/1.1\r\nContent-Length: 2\r\ncontent-length: 2\r\n\r\nokNO", "ok"},
      {"chunked",
       "POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n"
       "4\r\nWiki\r\n5;ext=1\r\npedia\r\nE\r\n in\r\n\r\nchunks.\r\n0\r\n\r\nIGNORED",
       "Wikipedia in\r\n\r\nchunks."},
      {"chunked with trailer",
       "POST / HTTP/1.1\r\nTransfer-Encoding: Chunked\r\n\r\n3\r\nabc\r\n0\r\nT: v\r\n\r\n", "abc"},
      {"chunked with bare-lf header block",
       "POST / HTTP/1.1\nTransfer-Encoding: chunked\n\n2\r\nhi\r\n0\r\n\r\n", "hi"},
      {"identity coding with length",
       "POST / HTTP/1.1\r\nTransfer-Encoding: identity\r\nContent-Length: 3\r\n\r\nxyz", "xyz"},
      {"binary body", std::string("POST / HTTP/1.1\r\nContent-Length: 3\r\n\r\n\x00\xff\n", 41),
       std::string("\x00\xff\n", 3)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Small caller buffers make the body cross every chunk boundary.
    for (size_t step : {1, 3, 4096}) {
      SCOPED_TRACE(step);
      // A fresh reader for each step, since parsing consumes the input.
      ScriptedReader whole({c.input}, true);
      auto [req, err] = ReadRequest(&whole);
      ASSERT_EQ(err, nullptr) << err->Message();
      auto [body, body_err] = Drain(*req.Body, step);
      EXPECT_EQ(body_err, nullptr) << body_err->Message();
      EXPECT_EQ(body, c.body);
    }
  }
}

TEST(ReadRequestTest, BodyTrickledByteByByte) {
  std::string chunked_body = "6\r\nfoobar\r\n3;x=y\r\nbaz\r\n0\r\n\r\n";
  class Trickle : public io::Reader {
   public:
    explicit Trickle(std::string data) : data_(std::move(data)) {}
    Error Read(char* buf, size_t size, size_t& got) override {
      // Hands out at most one byte per call, so every boundary in the chunk framing arrives on its
      // own.
      got = std::min<size_t>(std::min<size_t>(size, 1), data_.size() - pos_);
      std::memcpy(buf, data_.data() + pos_, got);
      pos_ += got;
      return nullptr;
    }

   private:
    std::string data_;
    size_t pos_ = 0;
  } in("PUT / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n" + chunked_body);
  auto [req, err] = ReadRequest(&in);
  ASSERT_EQ(err, nullptr) << err->Message();
  auto [body, body_err] = Drain(*req.Body, 2);
  EXPECT_EQ(body_err, nullptr);
  EXPECT_EQ(body, "foobarbaz");
}

TEST(ReadRequestTest, BrokenBodiesFailTheirReaderNotTheRequest) {
  struct Case {
    const char* name;
    std::string input;
    std::string before;   // bytes delivered before the failure
    std::string message;  // exact when set
  };
  const Case cases[] = {
      {"short content", "POST / HTTP/1.1\r\nContent-Length: 10\r\n\r\nabc", "abc",
       "unexpected EOF"},
      {"chunked without last chunk",
       "POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n", "abc",
       "unexpected EOF"},
      {"bad chunk size",
       "POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\nabc\r\n0\r\n\r\n", "", ""},
      {"announced body beyond the cap, 6 bytes sent",
       "POST / HTTP/1.1\r\nContent-Length: 1000000000\r\n\r\nabcdef", "",
       "request body larger than 8388608 bytes"},
      {"announced one byte beyond the cap",
       "POST / HTTP/1.1\r\nContent-Length: 8388609\r\n\r\n" + std::string(kMaxBodyBytes + 1, 'a'),
       "", "request body larger than 8388608 bytes"},
      {"chunked body growing beyond the cap",
       "POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n800001\r\n" +
           std::string(kMaxBodyBytes + 1, 'a') + "\r\n0\r\n\r\n",
       std::string(kMaxBodyBytes, 'a'), "request body larger than 8388608 bytes"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedReader in({c.input}, true);
    auto [req, err] = ReadRequest(&in);
    ASSERT_EQ(err, nullptr) << err->Message();
    auto [body, body_err] = Drain(*req.Body, 64);
    ASSERT_NE(body_err, nullptr);
    EXPECT_EQ(body.size(), c.before.size());
    // Compares with == instead of EXPECT_EQ, so a mismatch on an 8 MiB string does not print both
    // strings.
    EXPECT_TRUE(body == c.before);
    if (!c.message.empty()) {
      EXPECT_EQ(body_err->Message(), c.message);
    }
    // The failure sticks.
    char buf[4];
    // got starts nonzero so the test can see that a failing Read resets it to 0.
    size_t got = 7;
    // The stored error object itself is returned again, not just an equal message.
    EXPECT_EQ(req.Body->Read(buf, sizeof buf, got), body_err);
    EXPECT_EQ(got, 0u);
  }
}

TEST(ReadRequestTest, BodiesUpToTheCapAreWhole) {
  const std::string cap(kMaxBodyBytes, 'b');
  char size[16];
  // Chunk sizes are written in hex, so %zx gives the size line for a single chunk that is exactly
  // the cap.
  std::snprintf(size, sizeof size, "%zx", kMaxBodyBytes);
  const std::string inputs[] = {
      "POST / HTTP/1.1\r\nContent-Length: " + std::to_string(kMaxBodyBytes) + "\r\n\r\n" + cap,
      "POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n" + std::string(size) + "\r\n" + cap +
          "\r\n0\r\n\r\n",
  };
  for (const std::string& input : inputs) {
    ScriptedReader in({input}, true);
    auto [req, err] = ReadRequest(&in);
    ASSERT_EQ(err, nullptr) << err->Message();
    auto [body, body_err] = Drain(*req.Body, 4096);
    EXPECT_EQ(body_err, nullptr) << body_err->Message();
    EXPECT_EQ(body.size(), kMaxBodyBytes);
  }
}

TEST(ReadRequestTest, StreamErrorsArePassedOn) {
  ScriptedReader in({"GET / HTTP/1.1\r\n"});  // then "read would block"
  auto [req, err] = ReadRequest(&in);
  ASSERT_NE(err, nullptr);
  EXPECT_EQ(err->Message(), "read would block");
}

}  // namespace
}  // namespace common::plugin::protocol::http
