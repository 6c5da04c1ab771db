#include "common/plugin/protocol/http/server.h"

#include <gtest/gtest.h>

#include <cstring>

namespace common::plugin::protocol::http {
namespace {

class ServerTest : public ::testing::Test {
 protected:
  // The three routes of the plug-in, in their registration order.
  ServerTest() {
    state_.Path = "/kelvane";
    uptime_.Path = "/kelvane/uptime";
    config_.Path = "/kelvane/configuration";
  }

  std::pair<std::unique_ptr<Request>, Error> Receive(std::string input, bool routes = true) {
    in_ = io::NewStringReader(std::move(input));
    server_ = NewServer(in_.get(), &out_);
    if (routes) server_->RegisterRoutes({&state_, &uptime_, &config_});
    return server_->ReceiveRequest();
  }

  Route state_, uptime_, config_;
  std::unique_ptr<io::ReadCloser> in_;
  io::StringWriter out_;
  std::unique_ptr<Server> server_;
};

TEST_F(ServerTest, BindsTheStateRequest) {
  auto [req, err] = Receive("GET /kelvane HTTP/1.1\r\nX-Request-Id: 42\r\n\r\n");
  ASSERT_EQ(err, nullptr) << err->Message();
  EXPECT_EQ(req->Route, &state_);
  EXPECT_EQ(req->Path, "/kelvane");
  EXPECT_EQ(req->Headers.map(),
            (std::map<HeaderKey, std::vector<std::string>>{{"X-Request-Id", {"42"}}}));
  EXPECT_TRUE(req->Params.empty());
  ASSERT_TRUE(req->PathParams.has_value());
  EXPECT_TRUE(req->PathParams->empty());
  EXPECT_EQ(req->TransactionID, "");
  EXPECT_EQ(out_.str(), "");  // receiving writes nothing
}

TEST_F(ServerTest, Binding) {
  struct Case {
    std::string target;
    const Route* route;
    std::string path;
  };
  const Case cases[] = {
      {"/kelvane?x=1", &state_, "/kelvane?x=1"},
      {"/kelvane/uptime", &uptime_, "/kelvane/uptime"},
      {"/kelvane/configuration", &config_, "/kelvane/configuration"},
      {"/kelvane/", nullptr, "/kelvane/"},
      {"/KELVANE", nullptr, "/KELVANE"},
      {"/kel%76ane", &state_, "/kel%76ane"},  // matched on the decoded path
      {"/kelvane%2Fuptime", &uptime_, "/kelvane%2Fuptime"},
      {"http://agent:9/kelvane?q", &state_, "http://agent:9/kelvane?q"},
      {"*", nullptr, "*"},
      {"/other", nullptr, "/other"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.target);
    auto [req, err] = Receive("POST " + c.target + " HTTP/1.1\r\n\r\n");
    ASSERT_EQ(err, nullptr) << err->Message();
    EXPECT_EQ(req->Route, c.route);
    EXPECT_EQ(req->Path, c.path);
    EXPECT_EQ(req->PathParams.has_value(), c.route != nullptr);
  }
}

TEST_F(ServerTest, EveryMethodBinds) {
  for (const char* method : {"GET", "POST", "PUT", "DELETE", "BREW"}) {
    auto [req, err] = Receive(std::string(method) + " /kelvane HTTP/1.0\r\n\r\n");
    ASSERT_EQ(err, nullptr) << method;
    EXPECT_EQ(req->Route, &state_) << method;
  }
}

TEST_F(ServerTest, FirstRegisteredOfEqualPathsWins) {
  uptime_.Path = "/kelvane";
  auto [req, err] = Receive("GET /kelvane HTTP/1.1\r\n\r\n");
  ASSERT_EQ(err, nullptr);
  EXPECT_EQ(req->Route, &state_);
}

TEST_F(ServerTest, LaterRegistrationsGoBehind) {
  Route extra{"/{anything}", nullptr};
  in_ = io::NewStringReader("GET /kelvane HTTP/1.1\r\n\r\n");
  server_ = NewServer(in_.get(), &out_);
  server_->RegisterRoutes({&extra});
  server_->RegisterRoutes({&state_});
  auto [req, err] = server_->ReceiveRequest();
  ASSERT_EQ(err, nullptr);
  EXPECT_EQ(req->Route, &extra);
  EXPECT_EQ(*req->PathParams, (std::map<std::string, std::string>{{"anything", "kelvane"}}));
}

TEST_F(ServerTest, EmptyUptimePathTakesNoSlashPath) {
  uptime_.Path = "";
  for (const char* target : {"/", "/kelvane/uptime", "/x"}) {
    auto [req, err] = Receive(std::string("GET ") + target + " HTTP/1.1\r\n\r\n");
    ASSERT_EQ(err, nullptr);
    EXPECT_EQ(req->Route, nullptr) << target;
  }
}

TEST_F(ServerTest, WithoutRoutesNothingBinds) {
  auto [req, err] = Receive("GET /kelvane HTTP/1.1\r\n\r\n", /*routes=*/false);
  ASSERT_EQ(err, nullptr);
  EXPECT_EQ(req->Route, nullptr);
  EXPECT_FALSE(req->PathParams.has_value());
}

TEST_F(ServerTest, HeadersAreCanonicalAndHostIsDropped) {
  auto [req, err] =
      Receive("GET /kelvane HTTP/1.1\nhost: agent\nx-request-id: 7\nACCEPT: a\naccept: b\n\n");
  ASSERT_EQ(err, nullptr);
  EXPECT_EQ(req->Headers.map(), (std::map<HeaderKey, std::vector<std::string>>{
                                    {"Accept", {"a", "b"}}, {"X-Request-Id", {"7"}}}));
  EXPECT_EQ(req->Headers.GetKeyValue("x-request-id"), "");
}

TEST_F(ServerTest, BodyIsHandedOver) {
  auto [req, err] = Receive(
      "POST /kelvane/configuration HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n"
      "7\r\n{\"a\":1}\r\n0\r\n\r\n");
  ASSERT_EQ(err, nullptr);
  std::string body;
  ASSERT_EQ(io::ReadAll(*req->Body, body), nullptr);
  EXPECT_EQ(body, "{\"a\":1}");
}

TEST_F(ServerTest, UnreadableRequestsFail) {
  for (const char* input : {"", "GET /kelvane HTTP/1.1\r\n", "GET kelvane HTTP/1.1\r\n\r\n",
                            "GET /%zz HTTP/1.1\r\n\r\n"}) {
    auto [req, err] = Receive(input);
    EXPECT_NE(err, nullptr) << input;
    EXPECT_EQ(req, nullptr) << input;
  }
  auto [req, err] = Receive("");
  EXPECT_EQ(err->Message(), "EOF");
}

// Serialisation.

std::string Send(Response& r, Error* err_out = nullptr) {
  io::StringWriter out;
  auto in = io::NewStringReader("");
  auto server = NewServer(in.get(), &out);
  Error err = server->SendResponse(r);
  if (err_out) *err_out = err;
  return out.str();
}

TEST(SendResponseTest, StateResponseBytes) {
  Response r;
  r.Status = 200;
  r.TransactionID = "42";
  r.Headers.SetKeyValue("Corvexa-Plugin-Persist-Data", "true");
  r.Headers.SetKeyValue("Content-Type", "text/json");
  r.Headers.SetKeyValue("Corvexa-Plugin-Broker-Path", "/kelvane");
  r.Body = io::NewStringReader("{\n   \"a\": 1\n}\n");
  EXPECT_EQ(Send(r),
            "HTTP/1.1 200 OK\r\n"
            "Connection: close\r\n"
            "Content-Type: text/json\r\n"
            "Corvexa-Plugin-Broker-Path: /kelvane\r\n"
            "Corvexa-Plugin-Persist-Data: true\r\n"
            "X-Request-Id: 42\r\n"
            "\r\n"
            "{\n   \"a\": 1\n}\n");
}

TEST(SendResponseTest, NotFoundBytes) {
  Response r;
  r.TransactionID = "42";
  r.SetError(404, exception::MakeError("ErrInvalidPluginPath"));
  EXPECT_EQ(Send(r),
            "HTTP/1.1 404 Not Found\r\n"
            "Connection: close\r\n"
            "Content-Type: text/plain\r\n"
            "Corvexa-Plugin-Error-Code: ErrInvalidPluginPath\r\n"
            "X-Request-Id: 42\r\n"
            "\r\n"
            "ErrInvalidPluginPath");
}

TEST(SendResponseTest, NoContentHasNothingAfterTheEmptyLine) {
  Response r;
  r.Status = 204;
  r.TransactionID = "9";
  r.Headers.SetKeyValue("Content-Type", "text/json");
  EXPECT_EQ(Send(r),
            "HTTP/1.1 204 No Content\r\n"
            "Connection: close\r\n"
            "Content-Type: text/json\r\n"
            "X-Request-Id: 9\r\n"
            "\r\n");
}

TEST(SendResponseTest, StatusLines) {
  struct Case {
    int status;
    const char* line;
  };
  const Case cases[] = {{200, "HTTP/1.1 200 OK\r\n"},
                        {204, "HTTP/1.1 204 No Content\r\n"},
                        {404, "HTTP/1.1 404 Not Found\r\n"},
                        {500, "HTTP/1.1 500 Internal Server Error\r\n"},
                        {599, "HTTP/1.1 599 \r\n"}};
  for (const Case& c : cases) {
    Response r;
    r.Status = c.status;
    EXPECT_TRUE(Send(r).starts_with(c.line)) << c.status;
  }
}

TEST(SendResponseTest, RequestIdFromTransactionIdOnly) {
  Response r;
  r.Headers.SetKeyValues("X-Request-Id", {"a", "c"});
  r.TransactionID = "b";
  EXPECT_EQ(Send(r), "HTTP/1.1 200 OK\r\nConnection: close\r\nX-Request-Id: b\r\n\r\n");
  Response empty;
  EXPECT_EQ(Send(empty), "HTTP/1.1 200 OK\r\nConnection: close\r\nX-Request-Id: \r\n\r\n");
}

TEST(SendResponseTest, HeaderBlockRules) {
  Response r;
  r.TransactionID = "1";
  r.Headers.SetKeyValue("Multi-Line", "first\r\nsecond\nthird");
  r.Headers.SetKeyValue("Padded", " \t value \t\r\n");
  r.Headers.SetKeyValues("Many", {"2", "1", ""});
  r.Headers.SetKeyValue("lower", "kept as stored");
  r.Headers.SetKeyValue("Content-Length", "99");
  r.Headers.SetKeyValue("transfer-encoding", "chunked");
  r.Headers.SetKeyValue("Trailer", "X");
  r.Headers.SetKeyValue("Bad\r\nName", "x");
  r.Headers.SetKeyValue("Empty-List", "");
  r.Headers.SetKeyValues("Empty-List", {});
  EXPECT_EQ(Send(r),
            "HTTP/1.1 200 OK\r\n"
            "Connection: close\r\n"
            "Many: 2\r\n"
            "Many: 1\r\n"
            "Many: \r\n"
            "Multi-Line: first  second third\r\n"
            "Padded: value\r\n"
            "X-Request-Id: 1\r\n"
            "lower: kept as stored\r\n"
            "\r\n");
}

TEST(SendResponseTest, BodyBytesExactly) {
  Response r;
  std::string body("line\r\n\0binary\xff", 14);
  r.Body = io::NewStringReader(body);
  std::string out = Send(r);
  EXPECT_TRUE(out.ends_with("\r\n\r\n" + body));
}

TEST(SendResponseTest, FailingBodyWritesNothing) {
  class Broken : public io::Reader {
   public:
    Error Read(char* buf, size_t size, size_t& got) override {
      got = 0;
      if (first_) {
        first_ = false;
        got = std::min<size_t>(size, 3);
        std::memcpy(buf, "abc", got);
        return nullptr;
      }
      return exception::MakeError("disk gone");
    }

   private:
    bool first_ = true;
  };
  Response r;
  r.Body = std::make_unique<Broken>();
  Error err;
  EXPECT_EQ(Send(r, &err), "");
  ASSERT_NE(err, nullptr);
  EXPECT_EQ(err->Message(), "disk gone");
}

TEST(SendResponseTest, WriteErrorIsReturned) {
  class Closed : public io::Writer {
   public:
    Error Write(std::string_view) override { return exception::MakeError("broken pipe"); }
  } out;
  auto in = io::NewStringReader("");
  auto server = NewServer(in.get(), &out);
  Response r;
  Error err = server->SendResponse(r);
  ASSERT_NE(err, nullptr);
  EXPECT_EQ(err->Message(), "broken pipe");
}

TEST(SendResponseTest, StatusOutsideThreeDigitsIsRefused) {
  for (int status : {0, -1, 99, 1000}) {
    Response r;
    r.Status = status;
    Error err;
    EXPECT_EQ(Send(r, &err), "") << status;
    EXPECT_NE(err, nullptr) << status;
  }
}

TEST(SendResponseTest, SetReqRespStreamRedirects) {
  io::StringWriter first, second;
  auto in1 = io::NewStringReader("GET /a HTTP/1.1\r\n\r\n");
  auto in2 = io::NewStringReader("GET /b HTTP/1.1\r\n\r\n");
  auto server = NewServer(in1.get(), &first);
  server->SetReqRespStream(in2.get(), &second);
  auto [req, err] = server->ReceiveRequest();
  ASSERT_EQ(err, nullptr);
  EXPECT_EQ(req->Path, "/b");
  Response r;
  ASSERT_EQ(server->SendResponse(r), nullptr);
  EXPECT_EQ(first.str(), "");
  EXPECT_NE(second.str(), "");
}

// Header values carry text from outside (the request identifier, request
// text quoted in error messages; found by fuzzing with DEL bytes in a
// configuration body): they are written as printable ASCII, every other byte
// as \xNN, and cut so that with their note they hold kMaxHeaderValueBytes.
TEST(SendResponseTest, HeaderValuesArePrintableAndShort) {
  const std::string fits(kMaxHeaderValueBytes, 'a');
  const std::string over(kMaxHeaderValueBytes + 1, 'b');
  const std::string huge(1 << 20, 'c');
  std::string ff58;
  for (int i = 0; i < 58; ++i) ff58 += "\\xFF";
  struct Case {
    const char* name;
    std::string value;
    std::string want;
  } cases[] = {
      {"DEL bytes", "last read: '\"ur\x7f\x7flSuffix'", "last read: '\"ur\\x7F\\x7FlSuffix'"},
      {"controls and a tab inside", "a\tb\x1b[0m\x01", "a\\x09b\\x1B[0m\\x01"},
      {"bytes of non-ASCII text", "caf\xc3\xa9 \xff", "caf\\xC3\\xA9 \\xFF"},
      {"line breaks are blanks, ends trimmed", " \t x\r\ny\t\r\n", "x  y"},
      {"NUL bytes at the end", std::string("id\x00\x01", 4), "id\\x00\\x01"},
      {"exactly the longest value", fits, fits},
      // A cut value holds kMaxHeaderValueBytes with its note.
      {"one byte more", over, std::string(233, 'b') + " ... (257 bytes in all)"},
      {"a megabyte", huge, std::string(229, 'c') + " ... (1048576 bytes in all)"},
      // Room for 233 bytes before the note: a fourth-byte escape does not fit.
      {"escapes are not split", std::string(230, 'd') + std::string(10, '\xff'),
       std::string(230, 'd') + " ... (240 bytes in all)"},
      // The note counts the bytes of the value, not of its escaped form.
      {"300 bytes 0xFF", std::string(300, '\xff'), ff58 + " ... (300 bytes in all)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Response r;
    r.TransactionID = "1";
    r.Headers.SetKeyValue("Corvexa-Plugin-Error-Code", c.value);
    EXPECT_EQ(Send(r),
              "HTTP/1.1 200 OK\r\n"
              "Connection: close\r\n"
              "Corvexa-Plugin-Error-Code: " +
                  c.want +
                  "\r\n"
                  "X-Request-Id: 1\r\n"
                  "\r\n");
  }
}

}  // namespace
}  // namespace common::plugin::protocol::http
