/*
 * Tests the message listener, which reads one HTTP/1.1 request from a plug-in reader, picks a
 * route by the configured paths, calls the matching handler method and writes one answer with
 * Connection: close. ListenerTest builds a new listener for each request through Run or RunWith.
 * It passes a factory that creates a numbered FakeHandler per route, so calls_ records which
 * object ran as "number:operation". The fields cfg_, stop_fd_, tcp_ and configure_ are set before
 * Run, and the factory and listener read them during it. The cases cover routing, 404, 403 and 500
 * answers, deadlines, stop signals, commit order, escaping and size limits of echoed text, browser
 * and Host refusal, and IsTCPSocket.
 */
#include "msgl/listener.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#include <new>
#include <stdexcept>

#include <csignal>

#include <chrono>

#include "common/exception/exception.h"
#include "common/io/deadline_reader.h"
#include "common/io/fd.h"
#include "common/pluginUtils/testing.h"
#include "common/pluginUtils/transaction.h"
#include "common/runtime/logger/logger.h"
#include "common/runtime/logger/testing.h"
#include "common/runtime/util/format.h"
#include "msgl/handler.h"

namespace msgl {
namespace {

namespace protocol = common::plugin::protocol;
using common::exception::Error;
using common::runtime::logger::testing::CapturedLog;
using common::runtime::util::Sprintf;

// Records which operation ran on which handler object and answers as told.
class FakeHandler : public model::Handler {
 public:
  // number identifies this object in calls_ entries. calls points at the fixture's vector, which
  // must outlive the handler.
  explicit FakeHandler(int number, std::vector<std::string>* calls)
      : number_(number), calls_(calls) {}

  // Each route method passes its own name to Answer, so a test sees both which object ran and
  // which operation it ran.
  std::pair<std::unique_ptr<protocol::Response>, Error> HandleConfig(
      protocol::Request& r) override {
    return Answer("HandleConfig", r);
  }
  std::pair<std::unique_ptr<protocol::Response>, Error> HandleKvane(protocol::Request& r) override {
    return Answer("HandleKvane", r);
  }
  std::pair<std::unique_ptr<protocol::Response>, Error> HandleSystemUptime(
      protocol::Request& r) override {
    return Answer("HandleSystemUptime", r);
  }

  // A set error is returned only after on_handle and read_body have run, and it wins over
  // no_answer.
  Error fail;              // returned when set
  // Checked after fail, so a set fail still takes precedence.
  bool no_answer = false;  // neither response nor error
  // A read failure is returned as the handler's own error, before fail or no_answer are looked at.
  bool read_body = false;  // reads the whole body first, as the configuration route does
  // Copied onto each response. Tests use it to count commits and to copy what had been written
  // when it ran.
  std::function<void()> after_delivery;  // attached to the response
  std::function<void()> on_handle;       // runs inside the handler
  // Copied to Response::Committed. CommittedAnswerSurvivesALateStop expects a committed answer to
  // outlive a stop that arrives after the handler.
  bool committed = false;                // the response reports work already done
  std::string body;                      // what read_body read

 private:
  // The steps run in a fixed order: record the call, run on_handle (which may throw or send a
  // stop), read the body, return fail, return an empty pair, and otherwise build a response. The
  // response echoes X-Request-Id as its transaction ID and uses the operation name as its body, so
  // a test can compare the whole written answer.
  std::pair<std::unique_ptr<protocol::Response>, Error> Answer(const std::string& op,
                                                               protocol::Request& r) {
    // Recorded first, so a call still counts when the handler later fails or throws.
    calls_->push_back(std::to_string(number_) + ":" + op);
    if (on_handle) on_handle();
    if (read_body) {
      // Error tests true only when set, so a successful ReadAll falls through with the body stored
      // in body.
      if (Error err = common::io::ReadAll(*r.Body, body)) return {nullptr, err};
    }
    if (fail) return {nullptr, fail};
    if (no_answer) return {nullptr, nullptr};
    auto response = std::make_unique<protocol::Response>();
    response->TransactionID = r.Headers.GetKeyValue(protocol::kHeaderRequestID);
    response->Headers.SetKeyValue(protocol::kHeaderContentType, "text/json");
    response->Body = common::io::NewStringReader(op);
    response->AfterDelivery = after_delivery;
    response->Committed = committed;
    return {std::move(response), nullptr};
  }

  int number_;
  std::vector<std::string>* calls_;
};

// Fails every write with the same message. Tests use it to check that a failed delivery is logged
// and never followed by the commit.
class FailingWriter : public common::io::Writer {
 public:
  Error Write(std::string_view) override { return common::exception::MakeError("broken pipe"); }
};

using common::pluginUtils::testing::FakeIOReader;
using common::pluginUtils::testing::FakeIOWriter;

// Each test gets a fresh fixture. Log text is captured while the logger's own destination is
// discarded, and the three route paths are the ones the routing cases expect.
class ListenerTest : public ::testing::Test {
 protected:
  ListenerTest() : log_(LogConfig()) {
    cfg_.PluginPath.KvaneCollection = "/kelvane";
    cfg_.PluginPath.KvaneUptime = "/kelvane/uptime";
    cfg_.PluginPath.Configuration = "/kelvane/configuration";
    // The process-wide log transaction tag is saved and replaced so that log lines can be searched
    // for it. The destructor puts the old tag back.
    saved_tag_ = common::pluginUtils::LogTransactionID();
    common::pluginUtils::SetLogTransactionID("tag-under-test");
  }
  ~ListenerTest() override { common::pluginUtils::SetLogTransactionID(saved_tag_); }

  // Static because it is called in log_'s initializer, before the constructor body runs.
  static common::runtime::logger::Config LogConfig() {
    common::runtime::logger::Config c;
    c.ServiceName = "TEST";
    c.Dest = common::runtime::logger::DISCARD_DEST();
    return c;
  }

  // Runs one request through a listener built with fake handlers.
  std::pair<model::KelvaneContext, Error> Run(const std::string& input,
                                              common::io::Writer* out = nullptr) {
    // The reader lives on this frame, so the listener must be done with it before Run returns.
    FakeIOReader ior(input);
    return RunWith(ior, out);
  }

  // Builds a new listener on every call, so anything carried between loop iterations lives only in
  // fixture fields. Handlers are numbered from handlers_.size() + 1, so a test that checks the
  // numbers must clear handlers_ between runs.
  std::pair<model::KelvaneContext, Error> RunWith(common::pluginUtils::PluginIOReader& ior,
                                                  common::io::Writer* out = nullptr) {
    // A null out selects the fixture's own buffer out_.
    FakeIOWriter iow(out ? out : &out_);
    auto listener = NewKvaneListener(
        &cfg_, &ior, &iow,
        [this](const model::KvanePluginConfig* cfg) {
          // The factory must receive the fixture's own config object, compared by address.
          EXPECT_EQ(cfg, &cfg_);
          auto h = std::make_shared<FakeHandler>(static_cast<int>(handlers_.size()) + 1, &calls_);
          // configure_ runs on every handler the factory makes, so a setting such as fail applies
          // to all routes alike.
          if (configure_) configure_(*h);
          handlers_.push_back(h);
          return h;
        },
        log_.get(), stop_fd_, tcp_);
    return listener->Process();
  }

  std::string Log() const { return log_.text(); }

  model::KvanePluginConfig cfg_;
  CapturedLog log_;
  common::io::StringWriter out_;
  std::vector<std::shared_ptr<FakeHandler>> handlers_;
  std::vector<std::string> calls_;
  std::function<void(FakeHandler&)> configure_;
  std::string saved_tag_;
  int stop_fd_ = -1;
  bool tcp_ = false;
};

// A plain GET with an identifier yields a 200 whose body is the handler's, with the identifier
// echoed both in the context and in the answer.
TEST_F(ListenerTest, AnswersWithTheHandlersResponse) {
  auto [ctx, err] = Run("GET /kelvane HTTP/1.1\r\nX-Request-Id: 77\r\n\r\n");
  EXPECT_EQ(err, nullptr);
  EXPECT_EQ(ctx.TransactionID, "77");
  EXPECT_EQ(calls_, std::vector<std::string>{"1:HandleKvane"});
  EXPECT_EQ(handlers_.size(), 3u);  // one handler object per route
  EXPECT_EQ(out_.str(),
            "HTTP/1.1 200 OK\r\nConnection: close\r\nContent-Type: text/json\r\n"
            "X-Request-Id: 77\r\n\r\nHandleKvane");
  // A successful request writes nothing to the log.
  EXPECT_EQ(Log(), "");
}

// The query string takes no part in matching: /kelvane?full=1 still reaches handler 1. Handler 1
// serves the collection, 2 uptime and 3 configuration, in the order the factory is called.
// handlers_ is cleared so each case numbers its handlers from 1 again.
TEST_F(ListenerTest, RoutesInTheirOrder) {
  struct Case {
    std::string target;
    std::string call;
  };
  const Case cases[] = {
      {"/kelvane", "1:HandleKvane"},
      {"/kelvane?full=1", "1:HandleKvane"},
      {"/kelvane/uptime", "2:HandleSystemUptime"},
      {"/kelvane/configuration", "3:HandleConfig"},
  };
  for (const Case& c : cases) {
    calls_.clear();
    handlers_.clear();
    auto [ctx, err] = Run("POST " + c.target + " HTTP/1.1\r\n\r\n");
    EXPECT_EQ(err, nullptr) << c.target;
    EXPECT_EQ(calls_, std::vector<std::string>{c.call}) << c.target;
  }
}

// With uptime and configuration sharing one path, handler 2 runs. Routes are therefore tried in
// creation order, and the first match wins.
TEST_F(ListenerTest, EqualPathsGoToTheFirstRegistered) {
  cfg_.PluginPath.KvaneUptime = "/same";
  cfg_.PluginPath.Configuration = "/same";
  Run("GET /same HTTP/1.1\r\n\r\n");
  EXPECT_EQ(calls_, std::vector<std::string>{"2:HandleSystemUptime"});
}

TEST_F(ListenerTest, WithoutRequestIdTheIdentifierIsEmpty) {
  auto [ctx, err] = Run("GET /kelvane HTTP/1.1\r\n\r\n");
  EXPECT_EQ(err, nullptr);
  EXPECT_EQ(ctx.TransactionID, "");
  // The X-Request-Id header is still written, with an empty value.
  EXPECT_NE(out_.str().find("\r\nX-Request-Id: \r\n"), std::string::npos) << out_.str();
}

// The path error is a plain error, not a coded Exception, yet its message fills both the
// error-code header and the body. The log line carries the tag set in the constructor.
TEST_F(ListenerTest, UnknownPathIsAnswered404) {
  auto [ctx, err] = Run("GET /nowhere HTTP/1.1\r\nX-Request-Id: 42\r\n\r\n");
  ASSERT_NE(err, nullptr);
  EXPECT_EQ(err->Message(), "ErrInvalidPluginPath");
  // A null result from dynamic_cast shows that the error carries no code object.
  EXPECT_EQ(dynamic_cast<const common::exception::Exception*>(err.get()), nullptr);
  EXPECT_EQ(ctx.TransactionID, "42");
  EXPECT_TRUE(calls_.empty());
  EXPECT_EQ(out_.str(),
            "HTTP/1.1 404 Not Found\r\n"
            "Connection: close\r\n"
            "Content-Type: text/plain\r\n"
            "Corvexa-Plugin-Error-Code: ErrInvalidPluginPath\r\n"
            "X-Request-Id: 42\r\n"
            "\r\n"
            "ErrInvalidPluginPath");
  EXPECT_NE(Log().find(" tag-under-test "), std::string::npos) << Log();
  EXPECT_NE(Log().find("ERROR  Unable to fetch Data Response failure: Status 404\n"),
            std::string::npos)
      << Log();
}

// An empty configured path matches no target, not even "/", so an unset path cannot catch every
// request.
TEST_F(ListenerTest, EmptyUptimePathTakesNoRequest) {
  cfg_.PluginPath.KvaneUptime = "";
  for (const char* target : {"/", "/kelvane/uptime", "/uptime"}) {
    // Each iteration clears out_ so that starts_with sees only this request's answer.
    out_.str().clear();
    auto [ctx, err] = Run(std::string("GET ") + target + " HTTP/1.1\r\n\r\n");
    ASSERT_NE(err, nullptr) << target;
    EXPECT_EQ(err->Message(), "ErrInvalidPluginPath");
    EXPECT_TRUE(out_.str().starts_with("HTTP/1.1 404 Not Found\r\n")) << target;
  }
  EXPECT_TRUE(calls_.empty());
}

// The path is changed after the listener is built and before Process, and the request for the new
// path is still served. Paths are therefore read from cfg_ when Process runs. The stop descriptor
// and TCP flag keep their defaults here.
TEST_F(ListenerTest, PathsAreTakenWhenProcessing) {
  FakeIOReader ior("GET /moved HTTP/1.1\r\n\r\n");
  FakeIOWriter iow(&out_);
  auto listener = NewKvaneListener(
      &cfg_, &ior, &iow,
      [this](const model::KvanePluginConfig*) {
        auto h = std::make_shared<FakeHandler>(static_cast<int>(handlers_.size()) + 1, &calls_);
        handlers_.push_back(h);
        return h;
      },
      log_.get());
  cfg_.PluginPath.KvaneCollection = "/moved";
  auto [ctx, err] = listener->Process();
  EXPECT_EQ(err, nullptr);
  EXPECT_EQ(calls_, std::vector<std::string>{"1:HandleKvane"});
}

// Every case fails before routing, so no handler runs and no identifier is known. The error is
// coded ErrKvaneMsgListener and wraps the parser's error. The body is its %+v detailed form: the
// code, a tab-indented stack entry naming listener.cpp, and the parser's message on the last line.
TEST_F(ListenerTest, UnreadableRequestsAreAnswered500) {
  struct Case {
    const char* name;
    std::string input;
  };
  // Lines of 112 bytes each ("X-Filler: ", 100 bytes, CRLF) are added until the block passes 2
  // MiB. That header block must be refused as unreadable.
  std::string huge = "GET /kelvane HTTP/1.1\r\n";
  while (huge.size() <= 2 * 1024 * 1024) huge += "X-Filler: " + std::string(100, 'f') + "\r\n";
  const Case cases[] = {
      {"empty input", ""},
      {"truncated header block", "GET /kelvane HTTP/1.1\r\nX-Request-Id: 5\r\n"},
      {"malformed request line", "GET /kelvane\r\n\r\n"},
      {"header line without colon", "GET /kelvane HTTP/1.1\r\nX-Request-Id 5\r\n\r\n"},
      {"bad Content-Length", "POST /kelvane HTTP/1.1\r\nContent-Length: x\r\n\r\n"},
      {"conflicting Content-Length",
       "POST /kelvane HTTP/1.1\r\nContent-Length: 1\r\nContent-Length: 3\r\n\r\nabc"},
      {"unsupported transfer coding", "POST /kelvane HTTP/1.1\r\nTransfer-Encoding: gzip\r\n\r\n"},
      {"binary garbage", std::string("\x16\x03\x01\x00\xa5\x01\x00\x00\xa1\x03\x03\n\n", 13)},
      {"huge header block", huge},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    out_.str().clear();
    log_.clear();
    auto [ctx, err] = Run(c.input);
    ASSERT_NE(err, nullptr);
    auto* coded = dynamic_cast<const common::exception::Exception*>(err.get());
    ASSERT_NE(coded, nullptr);
    EXPECT_EQ(coded->GetErrorCode(), "ErrKvaneMsgListener");
    ASSERT_NE(coded->GetInnerError(), nullptr);
    std::string parser_message = coded->GetInnerError()->Message();
    EXPECT_EQ(ctx.TransactionID, "");
    EXPECT_TRUE(calls_.empty());

    const std::string head =
        "HTTP/1.1 500 Internal Server Error\r\n"
        "Connection: close\r\n"
        "Content-Type: text/plain\r\n"
        "Corvexa-Plugin-Error-Code: ErrKvaneMsgListener\r\n"
        "X-Request-Id: \r\n"
        "\r\n";
    // Exactly one response: the head, then the detailed form of the coded error.
    EXPECT_EQ(out_.str(), head + Sprintf("%+v", {err}));
    // std::min keeps substr from throwing when the output is shorter than the expected head.
    std::string body = out_.str().substr(std::min(head.size(), out_.str().size()));
    EXPECT_TRUE(body.starts_with("ErrKvaneMsgListener\n\t\t")) << body;
    EXPECT_NE(body.find("msgl/listener.cpp:"), std::string::npos) << body;
    // The parser's message ends the body, followed by one line feed.
    EXPECT_TRUE(body.ends_with("\n" + parser_message + "\n")) << body;
    EXPECT_NE(Log().find("Unable to fetch Data Response failure: Status 500\n"), std::string::npos);
  }
}

// For empty input the parser reports EOF, so the detailed form ends with "\nEOF\n".
TEST_F(ListenerTest, EmptyInputEndsWithTheEndOfInputMessage) {
  auto [ctx, err] = Run("");
  EXPECT_TRUE(out_.str().ends_with("\nEOF\n")) << out_.str();
}

// Builds a coded error that wraps a plain one. noinline keeps this a separate call rather than
// inlining it into the test.
__attribute__((noinline)) Error StoreFailure() {
  return common::exception::New("JSONFileNotFound",
                                common::exception::MakeError("open cfg.json: no such file"));
}

// A coded error puts its code in the error-code header, and a plain one puts its whole message
// there. EXPECT_EQ compares pointers, so Process must hand back the handler's own error object.
TEST_F(ListenerTest, HandlerFailuresAreAnswered500) {
  struct Case {
    const char* name;
    Error fail;
    std::string code;
  };
  const Case cases[] = {
      {"coded", StoreFailure(), "JSONFileNotFound"},
      {"plain", common::exception::MakeError("Unable to read uptime"), "Unable to read uptime"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    out_.str().clear();
    // The lambda captures c by reference. It runs only inside this iteration's Run, so the
    // reference stays valid.
    configure_ = [&](FakeHandler& h) { h.fail = c.fail; };
    auto [ctx, err] = Run("POST /kelvane/configuration HTTP/1.1\r\nX-Request-Id: 8\r\n\r\n");
    EXPECT_EQ(err, c.fail);
    EXPECT_EQ(ctx.TransactionID, "8");
    EXPECT_EQ(out_.str(),
              "HTTP/1.1 500 Internal Server Error\r\n"
              "Connection: close\r\n"
              "Content-Type: text/plain\r\n"
              "Corvexa-Plugin-Error-Code: " +
                  c.code +
                  "\r\n"
                  "X-Request-Id: 8\r\n"
                  "\r\n" +
                  Sprintf("%+v", {c.fail}));
  }
}

// A handler that runs out of memory, or throws anything else, is answered
// like a failed one instead of taking the process down with no answer.
TEST_F(ListenerTest, AThrowingHandlerIsAnswered500) {
  struct Case {
    const char* name;
    std::function<void()> thrower;
    std::string message;
  };
  const Case cases[] = {
      {"out of memory", [] { throw std::bad_alloc(); }, "out of memory"},
      {"other", [] { throw std::runtime_error("broken"); }, "broken"},
      {"not an exception", [] { throw 7; }, "unknown exception"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    out_.str().clear();
    configure_ = [&](FakeHandler& h) { h.on_handle = c.thrower; };
    auto [ctx, err] = Run("GET /kelvane HTTP/1.1\r\nX-Request-Id: 9\r\n\r\n");
    ASSERT_NE(err, nullptr);
    EXPECT_EQ(err->Message(), c.message);
    EXPECT_EQ(ctx.TransactionID, "9");
    EXPECT_TRUE(out_.str().starts_with("HTTP/1.1 500 Internal Server Error\r\n")) << out_.str();
  }
}

// A handler that returns neither a response nor an error gets a 500 with a fixed message.
TEST_F(ListenerTest, HandlerWithoutAnswerIsAFailure) {
  configure_ = [](FakeHandler& h) { h.no_answer = true; };
  auto [ctx, err] = Run("GET /kelvane HTTP/1.1\r\n\r\n");
  ASSERT_NE(err, nullptr);
  EXPECT_EQ(err->Message(), "handler returned no response");
  EXPECT_TRUE(out_.str().starts_with("HTTP/1.1 500 Internal Server Error\r\n")) << out_.str();
}

// A failed write of a successful answer leaves Process returning no error. Only the reason is
// logged.
TEST_F(ListenerTest, FailedWriteOfTheAnswerIsOnlyLogged) {
  FailingWriter broken;
  auto [ctx, err] = Run("GET /kelvane HTTP/1.1\r\nX-Request-Id: 3\r\n\r\n", &broken);
  EXPECT_EQ(err, nullptr);
  EXPECT_EQ(ctx.TransactionID, "3");
  EXPECT_NE(Log().find("Unable to fetch Data Process method failed: Reason broken pipe\n"),
            std::string::npos)
      << Log();
}

// For an error answer, the status line is logged before the write failure, and the comparison
// checks that order.
TEST_F(ListenerTest, FailedWriteOfAnErrorAnswerIsLogged) {
  FailingWriter broken;
  auto [ctx, err] = Run("GET /nowhere HTTP/1.1\r\n\r\n", &broken);
  ASSERT_NE(err, nullptr);
  EXPECT_EQ(err->Message(), "ErrInvalidPluginPath");
  std::string log = Log();
  size_t status = log.find("Response failure: Status 404\n");
  size_t reason = log.find("Response failure: Reason broken pipe\n");
  EXPECT_NE(status, std::string::npos) << log;
  EXPECT_NE(reason, std::string::npos) << log;
  EXPECT_LT(status, reason);
}

// A request on a pipe whose writer stays open, read with a deadline of one
// second as standard input is. The reader must not outlive the pipe.
struct OpenPipe {
  // The write end stays open in write, so the reader never sees end of input and can stop only at
  // its deadline. Nothing reads yet, so a sent string larger than the pipe's capacity would block
  // in this write.
  explicit OpenPipe(const std::string& sent) {
    int fds[2];
    EXPECT_EQ(::pipe(fds), 0);
    read.reset(fds[0]);
    write.reset(fds[1]);
    EXPECT_EQ(::write(write.get(), sent.data(), sent.size()), static_cast<ssize_t>(sent.size()));
  }
  // The reader uses read's descriptor, so it must not be used once this OpenPipe is destroyed.
  FakeIOReader Reader() {
    return FakeIOReader(common::io::NewDeadlineReader(read.get(), std::chrono::seconds(1),
                                                      "reading the request timed out after 1 s"));
  }
  common::io::Fd read, write;
};

// A cut header block times out inside the parser and gets the listener's code. A cut body times
// out inside the handler's ReadAll, whose plain error supplies both code and body. For the 1 GB
// case the announced length alone brings the size error, even though only 6 bytes were sent.
TEST_F(ListenerTest, RequestsNotCompleteInTimeAreAnswered500) {
  const std::string kTimedOut = "reading the request timed out after 1 s";
  const std::string kTooLarge = "request body larger than 8388608 bytes";
  struct Case {
    const char* name;
    std::string sent;  // the writer stays open after it
    std::string code;  // "Corvexa-Plugin-Error-Code"
    std::string message;
  } cases[] = {
      {"header block cut short", "GET /kelvane HTTP/1.1\r\nX-Request-Id: 5\r\n",
       "ErrKvaneMsgListener", kTimedOut},
      {"nothing sent", "", "ErrKvaneMsgListener", kTimedOut},
      {"body cut short on the configuration route",
       "POST /kelvane/configuration HTTP/1.1\r\nX-Request-Id: 6\r\nContent-Length: 100\r\n\r\n"
       "{\"a\":1",
       kTimedOut, kTimedOut},
      {"1 GB announced, 6 bytes sent, on the configuration route",
       "POST /kelvane/configuration HTTP/1.1\r\nX-Request-Id: 7\r\n"
       "Content-Length: 1000000000\r\n\r\n{\"a\":1",
       kTooLarge, kTooLarge},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    out_.str().clear();
    log_.clear();
    configure_ = [](FakeHandler& h) { h.read_body = true; };
    OpenPipe pipe(c.sent);
    FakeIOReader ior = pipe.Reader();
    auto [ctx, err] = RunWith(ior);
    ASSERT_NE(err, nullptr);
    EXPECT_TRUE(out_.str().starts_with("HTTP/1.1 500 Internal Server Error\r\n")) << out_.str();
    EXPECT_NE(out_.str().find("\r\nCorvexa-Plugin-Error-Code: " + c.code + "\r\n"),
              std::string::npos)
        << out_.str();
    // A plain error's body is its message with no final line feed, while a coded error's detailed
    // form ends with one. A case whose code equals its message is a plain one.
    EXPECT_TRUE(out_.str().ends_with(c.message + (c.code == c.message ? "" : "\n"))) << out_.str();
    EXPECT_NE(Log().find("Unable to fetch Data Response failure: Status 500\n"), std::string::npos);
  }
}

// The collection handler never reads the body, so the 999999994 bytes still owed neither fail the
// request nor change the 200.
TEST_F(ListenerTest, AnAnnouncedBodyThatNoHandlerReadsDoesNotHoldTheAnswer) {
  OpenPipe pipe(
      "GET /kelvane HTTP/1.1\r\nX-Request-Id: 9\r\nContent-Length: 1000000000\r\n\r\nabcdef");
  FakeIOReader ior = pipe.Reader();
  auto [ctx, err] = RunWith(ior);
  EXPECT_EQ(err, nullptr);
  EXPECT_EQ(calls_, std::vector<std::string>{"1:HandleKvane"});
  EXPECT_TRUE(out_.str().starts_with("HTTP/1.1 200 OK\r\n")) << out_.str();
}

// Records what had been written when the response's commit ran.
TEST_F(ListenerTest, TheCommitRunsOnlyAfterTheWholeResponseWasWritten) {
  // after_delivery counts its calls and copies out_ when it runs. If that copy equals the final
  // output, nothing was written after the commit. A failed write or a failed handler must leave it
  // uncalled.
  FailingWriter broken;
  struct Case {
    const char* name;
    std::string input;
    common::io::Writer* out;  // null: the test's own buffer
    Error fail;
    bool commits;
  } cases[] = {
      {"written", "GET /kelvane HTTP/1.1\r\nX-Request-Id: 1\r\n\r\n", nullptr, nullptr, true},
      {"write fails", "GET /kelvane HTTP/1.1\r\nX-Request-Id: 2\r\n\r\n", &broken, nullptr, false},
      {"handler fails", "GET /kelvane HTTP/1.1\r\n\r\n", nullptr,
       common::exception::MakeError("failed to collect uptime"), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    out_.str().clear();
    int commits = 0;
    std::string writtenAtCommit;
    configure_ = [&](FakeHandler& h) {
      h.fail = c.fail;
      // The reference captures of commits and writtenAtCommit are valid because the hook runs
      // within this iteration's Run.
      h.after_delivery = [&] {
        ++commits;
        writtenAtCommit = out_.str();
      };
    };
    Run(c.input, c.out);
    EXPECT_EQ(commits, c.commits ? 1 : 0);
    if (c.commits) {
      EXPECT_EQ(writtenAtCommit, out_.str());
      EXPECT_TRUE(writtenAtCommit.ends_with("\r\n\r\nHandleKvane")) << writtenAtCommit;
    }
  }
}

// A writer that lets a stop signal arrive just before it writes.
class SignallingWriter : public common::io::Writer {
 public:
  // Sends the stop before forwarding each write, so the signal arrives after the answer is chosen
  // but before any of its bytes reach out_.
  SignallingWriter(common::io::StringWriter* out, std::function<void()> signal)
      : out_(out), signal_(std::move(signal)) {}
  Error Write(std::string_view data) override {
    signal_();
    return out_->Write(data);
  }

 private:
  common::io::StringWriter* out_;
  std::function<void()> signal_;
};

// After a stop signal nothing of the handler's answer is delivered unless it
// was already being written, and nothing is committed either way.
TEST_F(ListenerTest, AStopSignalDropsTheAnswerAndCommitsNothing) {
  // A stop during the handler replaces the answer with a 500 whose detailed error ends with the
  // signal name. A stop while writing still lets the 200 out. Either way the commit is skipped.
  enum When { kNever, kInTheHandler, kWhileWriting };
  struct Case {
    const char* name;
    When when;
    const char* status_line;
    bool commits;
  } cases[] = {
      {"no signal", kNever, "HTTP/1.1 200 OK\r\n", true},
      {"while collecting", kInTheHandler, "HTTP/1.1 500 Internal Server Error\r\n", false},
      {"while the answer is written", kWhileWriting, "HTTP/1.1 200 OK\r\n", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    int fds[2];
    // The listener watches stopRead. The signal lambda writes one byte holding SIGTERM into
    // stopWrite.
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
    common::io::Fd stopRead(fds[0]), stopWrite(fds[1]);
    stop_fd_ = stopRead.get();
    const auto signal = [&] {
      const unsigned char sig = SIGTERM;
      EXPECT_EQ(::send(stopWrite.get(), &sig, 1, 0), 1);
    };
    out_.str().clear();
    int commits = 0;
    configure_ = [&](FakeHandler& h) {
      h.after_delivery = [&] { ++commits; };
      if (c.when == kInTheHandler) h.on_handle = signal;
    };
    SignallingWriter signalling(&out_, signal);
    auto [ctx, err] =
        Run("GET /kelvane HTTP/1.1\r\nX-Request-Id: 4\r\n\r\n",
            c.when == kWhileWriting ? static_cast<common::io::Writer*>(&signalling) : nullptr);
    EXPECT_TRUE(out_.str().starts_with(c.status_line)) << out_.str();
    EXPECT_EQ(commits, c.commits ? 1 : 0);
    EXPECT_EQ(ctx.TransactionID, "4");
    if (c.when == kInTheHandler) {
      ASSERT_NE(err, nullptr);
      EXPECT_EQ(err->Message(), "ErrKvaneMsgListener");
      EXPECT_NE(out_.str().find("\r\nCorvexa-Plugin-Error-Code: ErrKvaneMsgListener\r\n"),
                std::string::npos)
          << out_.str();
      EXPECT_TRUE(out_.str().ends_with("\nstopped by signal SIGTERM\n")) << out_.str();
    }
  }
}

// Checks every header line of an answer: printable ASCII, and no longer than
// a cut header value allows.
void ExpectShortPrintableHeaders(const std::string& answer) {
  // Walks the header block up to the blank line, one CRLF-ended line at a time. The last line has
  // no CRLF inside block, so eol is npos and the rest of block is consumed. The 300-byte limit
  // leaves room for a header name plus a 256-byte cut value.
  const size_t end = answer.find("\r\n\r\n");
  ASSERT_NE(end, std::string::npos);
  std::string_view block(answer.data(), end);
  while (!block.empty()) {
    const size_t eol = block.find("\r\n");
    const std::string_view line = block.substr(0, eol);
    // Failure messages show only the first 100 bytes, so a huge line does not flood the test
    // output.
    EXPECT_LE(line.size(), 300u) << line.substr(0, 100);
    for (char ch : line) {
      const auto u = static_cast<unsigned char>(ch);
      EXPECT_TRUE(u >= 0x20 && u < 0x7f)
          << "byte " << static_cast<int>(u) << " in " << line.substr(0, 100);
    }
    block.remove_prefix(eol == std::string_view::npos ? block.size() : eol + 2);
  }
}

// Text of the request reaches the answer and the log as a short excerpt in
// printable form, whatever its size or bytes.
TEST_F(ListenerTest, EchoesOfTheRequestStayShortAndPrintable) {
  // Worked numbers for the cut: 230 bytes of 'i' plus the 26-byte note " ... (300000 bytes in
  // all)" make 256. For 0xFF bytes, each written as four characters, 58 of them make 232 bytes,
  // and with the 23-byte note 255. A 59th would give 259, over 256, so the cut falls on a whole
  // escape.
  const std::string huge(300000, 'i');
  const std::string raw = "caf\xc3\xa9 \xff";
  const std::string quoted(1 << 20, 'q');
  const std::string ff300(300, '\xff');
  std::string ff58;
  for (int i = 0; i < 58; ++i) ff58 += "\\xFF";
  struct Case {
    const char* name;
    std::string id;
    Error fail;
    std::string id_header;  // the X-Request-Id line as written
  } cases[] = {
      // Cut so that the value, its note included, holds 256 bytes.
      {"huge identifier", huge, nullptr,
       "X-Request-Id: " + huge.substr(0, 230) + " ... (300000 bytes in all)"},
      {"raw bytes in the identifier", raw, nullptr, "X-Request-Id: caf\\xC3\\xA9 \\xFF"},
      // Each byte is written as four; the note counts the 300 sent.
      {"300 bytes 0xFF", ff300, nullptr, "X-Request-Id: " + ff58 + " ... (300 bytes in all)"},
      {"a handler error quoting a megabyte", "5",
       common::exception::New("ErrKelvanePluginConfig",
                              common::exception::MakeError("parse error: '" + quoted + "\xff'")),
       "X-Request-Id: 5"},
      {"a plain handler error quoting a megabyte", "6",
       common::exception::MakeError("invalid value \xfe" + quoted), "X-Request-Id: 6"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    out_.str().clear();
    log_.clear();
    configure_ = [&](FakeHandler& h) { h.fail = c.fail; };
    auto [ctx, err] = Run("GET /kelvane HTTP/1.1\r\nX-Request-Id: " + c.id + "\r\n\r\n");
    ExpectShortPrintableHeaders(out_.str());
    EXPECT_NE(out_.str().find("\r\n" + c.id_header + "\r\n"), std::string::npos)
        << out_.str().substr(0, 600);
    // The identifier comes back as sent; the log tag made of it is bounded.
    EXPECT_EQ(ctx.TransactionID, c.id);
    // The identifier itself is returned whole, but the log tag built from it stays within 256
    // bytes.
    EXPECT_LE(common::pluginUtils::LogTag(ctx.TransactionID).size(), 256u);
    // A megabyte quoted in an error gives an answer of a few kilobytes at
    // most (the call stack is the larger part), and so do the log lines.
    EXPECT_LT(out_.str().size(), 16384u);
    EXPECT_LT(Log().size(), 16384u);
    if (c.fail) {
      ASSERT_NE(err, nullptr);
      // An error message that quotes a megabyte is cut to at most 230 bytes, and its detailed form
      // carries the " ... (" note of the cut.
      EXPECT_LE(err->Message().size(), 230u);
      const std::string form = Sprintf("%+v", {err});
      EXPECT_LT(form.size(), 16384u);
      EXPECT_NE(form.find(" ... ("), std::string::npos) << form.substr(0, 600);
    }
  }
}

// A request that carries a header only browsers send is refused on every
// route, before any handler runs: a web page cannot reach the plug-in
// through a socket that serves it.
TEST_F(ListenerTest, BrowserRequestsAreRefused) {
  // Header names match regardless of case, so sec-fetch-dest is reported as Sec-Fetch-Dest, while
  // a trailer name is reported as sent. The check runs before routing, so an unknown path gets 403
  // rather than 404. An empty Origin still counts. Trailers of a chunked body count too, even on a
  // route whose handler reads no body.
  struct Case {
    const char* name;
    std::string request;
    std::string header;
  } cases[] = {
      {"cross-origin simple POST to the configuration",
       "POST /kelvane/configuration HTTP/1.1\r\nHost: 127.0.0.1:8080\r\nX-Request-Id: 1\r\n"
       "Origin: http://evil.example\r\nContent-Type: text/plain\r\nContent-Length: 2\r\n\r\n{}",
       "Origin"},
      {"rebound host name reading the state",
       "GET /kelvane HTTP/1.1\r\nHost: rebound.example:8080\r\nSec-Fetch-Site: same-origin\r\n"
       "Sec-Fetch-Mode: cors\r\n\r\n",
       "Sec-Fetch-Mode"},
      {"lower-case header name", "GET /kelvane/uptime HTTP/1.1\r\nsec-fetch-dest: empty\r\n\r\n",
       "Sec-Fetch-Dest"},
      {"empty Origin", "GET /kelvane HTTP/1.1\r\nOrigin:\r\n\r\n", "Origin"},
      {"a path no route takes", "GET /nowhere HTTP/1.1\r\nOrigin: null\r\n\r\n", "Origin"},
      {"Origin in a chunked body's trailer",
       "POST /kelvane/configuration HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n"
       "2\r\n{}\r\n0\r\norigin: http://evil.example\r\n\r\n",
       "origin"},
      {"a trailer on a route that reads no body",
       "GET /kelvane HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n"
       "0\r\nSec-Fetch-Site: cross-site\r\n\r\n",
       "Sec-Fetch-Site"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    out_.str().clear();
    calls_.clear();
    int commits = 0;
    configure_ = [&](FakeHandler& h) { h.after_delivery = [&] { ++commits; }; };
    auto [ctx, err] = Run(c.request);
    ASSERT_NE(err, nullptr);
    EXPECT_EQ(err->Message(), kErrBrowserRequest);
    EXPECT_TRUE(calls_.empty());
    EXPECT_EQ(commits, 0);
    const std::string& out = out_.str();
    EXPECT_TRUE(out.starts_with("HTTP/1.1 403 Forbidden\r\n")) << out;
    EXPECT_NE(out.find("\r\nCorvexa-Plugin-Error-Code: ErrBrowserRequest\r\n"), std::string::npos)
        << out;
    EXPECT_NE(out.find("\r\nContent-Type: text/plain\r\n"), std::string::npos) << out;
    // The refusal text names the header, followed by a semicolon.
    EXPECT_NE(out.find("the browser header " + c.header + ";"), std::string::npos) << out;
  }
  // Agents send neither: the same request without them is served.
  out_.str().clear();
  // configure_ is cleared so that the last request runs with plain handlers.
  configure_ = nullptr;
  auto [ctx, err] = Run("POST /kelvane/configuration HTTP/1.1\r\nContent-Type: text/plain\r\n\r\n");
  EXPECT_EQ(err, nullptr);
  EXPECT_TRUE(out_.str().starts_with("HTTP/1.1 200 OK\r\n")) << out_.str();
}

// A chunked body is read before the route runs, so that its trailer is seen;
// the route still gets the body as it came, whole, or as far as it could be
// read and then the reason it ended.
TEST_F(ListenerTest, ChunkedBodiesReachTheRouteAsTheyCame) {
  // A chunked body is read in full before routing. The route then reads the decoded bytes, or the
  // bytes read so far followed by the read error. A body over kMaxConfigBodyBytes is kept only up
  // to one byte past the limit, and that read itself succeeds, so Run returns no error.
  const std::string big(kMaxConfigBodyBytes + 10, 'x');
  std::string bigChunked =
      "POST /kelvane/configuration HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n";
  // The chunk size line is the length in hex, as chunked coding requires.
  bigChunked += Sprintf("%x\r\n", {static_cast<uint64_t>(big.size())}) + big + "\r\n0\r\n\r\n";
  struct Case {
    const char* name;
    std::string request;
    std::string body;  // what the route reads
    bool failed;       // the route's read ends in an error
  } cases[] = {
      {"with a harmless trailer",
       "POST /kelvane/configuration HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n"
       "3\r\n{\"a\r\n4\r\n\": 1\r\n1\r\n}\r\n0\r\nX-Check: 1\r\n\r\n",
       "{\"a\": 1}", false},
      {"cut short",
       "POST /kelvane/configuration HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n"
       "5\r\nab",
       "ab", true},
      // One byte beyond the largest body a route takes tells the route it is too large.
      {"larger than any route takes", bigChunked, big.substr(0, kMaxConfigBodyBytes + 1), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    out_.str().clear();
    handlers_.clear();
    configure_ = [](FakeHandler& h) { h.read_body = true; };
    auto [ctx, err] = Run(c.request);
    // The configuration handler is the third one created, handlers_[2].
    ASSERT_EQ(handlers_.size(), 3u);
    EXPECT_EQ(handlers_[2]->body, c.body);
    EXPECT_EQ(err != nullptr, c.failed) << (err ? err->Message() : "");
  }
}

// Served over TCP, a request whose Host names this host by a dotted DNS name
// (a page whose own name was rebound to this address) is refused on every
// route before any handler runs, unless the operator allows the name. IP
// literals, single-label names and no Host pass; over the agent's pipes the
// Host is not looked at.
TEST_F(ListenerTest, ForeignHostsAreRefusedOverTCP) {
  // Allowed names match without regard to case, trailing dot or port on either side.
  // "AGENT.example." matches the entry "agent.example:9999" once lower-cased and stripped of its
  // dot and port. A subdomain of an allowed name is still refused, and so is any Host value among
  // several that fails.
  cfg_.AllowedHostNames = {"Monitor.Example.COM.", "agent.example:9999"};
  struct Case {
    const char* name;
    std::string host;  // the Host line, empty for none
    bool tcp;
    bool refused;
  } cases[] = {
      {"rebound name with port", "Host: rebind.attacker.example:18082\r\n", true, true},
      {"rebound name, trailing dot", "Host: rebind.attacker.example.\r\n", true, true},
      {"one of several Host values", "Host: 127.0.0.1\r\nHost: evil.example\r\n", true, true},
      {"malformed bracket", "Host: [evil.example]:80\r\n", true, true},
      {"two colons, not an address", "Host: evil.example:1:2\r\n", true, true},
      {"not an IPv4 address", "Host: 127.1.example\r\n", true, true},
      {"over the agent's pipes", "Host: rebind.attacker.example:18082\r\n", false, false},
      {"IPv4 literal with port", "Host: 127.0.0.1:8080\r\n", true, false},
      {"IPv4 literal", "Host: 10.1.2.3\r\n", true, false},
      {"bracketed IPv6 with port", "Host: [::1]:8080\r\n", true, false},
      {"bracketed IPv6", "Host: [fe80::1]\r\n", true, false},
      {"single label", "Host: localhost:8080\r\n", true, false},
      {"single label, trailing dot", "Host: LOCALHOST.\r\n", true, false},
      {"empty Host", "Host:\r\n", true, false},
      {"no Host", "", true, false},
      {"allowed, other case and port", "Host: monitor.example.com:8080\r\n", true, false},
      {"allowed, entry with a port", "Host: AGENT.example.\r\n", true, false},
      {"allowed name's subdomain", "Host: x.monitor.example.com\r\n", true, true},
  };
  // /nowhere is included because the Host check runs before routing, so a refused request there
  // gets 403 rather than 404.
  for (const char* path : {"/kelvane", "/kelvane/uptime", "/kelvane/configuration", "/nowhere"}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(path) + ": " + c.name);
      out_.str().clear();
      calls_.clear();
      int commits = 0;
      configure_ = [&](FakeHandler& h) { h.after_delivery = [&] { ++commits; }; };
      tcp_ = c.tcp;
      auto [ctx, err] =
          Run(std::string("GET ") + path + " HTTP/1.1\r\n" + c.host + "X-Request-Id: 6\r\n\r\n");
      const std::string& out = out_.str();
      if (c.refused) {
        ASSERT_NE(err, nullptr);
        EXPECT_EQ(err->Message(), kErrForeignHost);
        EXPECT_TRUE(calls_.empty());
        EXPECT_EQ(commits, 0);
        EXPECT_TRUE(out.starts_with("HTTP/1.1 403 Forbidden\r\n")) << out;
        EXPECT_NE(out.find("\r\nCorvexa-Plugin-Error-Code: ErrForeignHost\r\n"), std::string::npos)
            << out;
        EXPECT_NE(out.find("its Host "), std::string::npos) << out;
        EXPECT_EQ(ctx.TransactionID, "6");
      } else {
        EXPECT_FALSE(out.starts_with("HTTP/1.1 403")) << out;
        // A request that passes reaches one handler, except on /nowhere, where no route matches.
        EXPECT_EQ(calls_.size(), std::string(path) == "/nowhere" ? 0u : 1u);
      }
    }
  }
  // The answer names the Host it refused.
  tcp_ = true;
  out_.str().clear();
  Run("GET /kelvane HTTP/1.1\r\nHost: rebind.attacker.example:18082\r\n\r\n");
  EXPECT_NE(out_.str().find("its Host rebind.attacker.example:18082 is neither"), std::string::npos)
      << out_.str();
}

// Standard input is told apart by what it is: only a TCP socket, over IPv4
// or IPv6, counts as served over the network.
TEST(IsTCPSocketTest, OnlyTCPSocketsCount) {
  // addr is zeroed, so bind asks for port 0, and getsockname reads back the port the kernel chose,
  // which connect then uses. The helper returns false when the family is unavailable, and only the
  // IPv6 check tolerates that.
  auto loopbackPair = [](int family, int& client, int& accepted) {
    int server = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (server < 0) return false;
    sockaddr_storage addr{};
    socklen_t len = 0;
    if (family == AF_INET) {
      auto* a = reinterpret_cast<sockaddr_in*>(&addr);
      a->sin_family = AF_INET;
      a->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      len = sizeof *a;
    } else {
      auto* a = reinterpret_cast<sockaddr_in6*>(&addr);
      a->sin6_family = AF_INET6;
      a->sin6_addr = in6addr_loopback;
      len = sizeof *a;
    }
    bool ok = ::bind(server, reinterpret_cast<sockaddr*>(&addr), len) == 0 &&
              ::listen(server, 1) == 0 &&
              ::getsockname(server, reinterpret_cast<sockaddr*>(&addr), &len) == 0;
    client = ok ? ::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0) : -1;
    ok = ok && client >= 0 && ::connect(client, reinterpret_cast<sockaddr*>(&addr), len) == 0;
    // Once the connection is accepted, the listening socket is closed. The client and accepted
    // sockets stay open for the checks.
    accepted = ok ? ::accept4(server, nullptr, nullptr, SOCK_CLOEXEC) : -1;
    ::close(server);
    return ok && accepted >= 0;
  };
  int client = -1, accepted = -1;
  ASSERT_TRUE(loopbackPair(AF_INET, client, accepted)) << "no IPv4 loopback";
  EXPECT_TRUE(IsTCPSocket(accepted));
  EXPECT_TRUE(IsTCPSocket(client));
  ::close(client);
  ::close(accepted);
  if (loopbackPair(AF_INET6, client, accepted)) {
    EXPECT_TRUE(IsTCPSocket(accepted));
    ::close(client);
    ::close(accepted);
  }
  int fds[2];
  ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
  EXPECT_FALSE(IsTCPSocket(fds[0]));
  ::close(fds[0]);
  ::close(fds[1]);
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
  EXPECT_FALSE(IsTCPSocket(fds[0]));
  ::close(fds[0]);
  ::close(fds[1]);
  // -1 is no descriptor at all and must not count as TCP.
  EXPECT_FALSE(IsTCPSocket(-1));
}

// The refusal of a configuration update the operator turned off is a 403;
// every other handler error stays a 500.
TEST_F(ListenerTest, HandlerRefusalsAnswerForbidden) {
  // Only a coded error carrying kErrConfigurationUpdatesOff maps to 403. Another code stays 500,
  // and so does a plain error whose message merely begins with a similar word.
  struct Case {
    const char* name;
    Error fail;
    const char* status_line;
  } cases[] = {
      {"updates turned off",
       common::exception::New(kErrConfigurationUpdatesOff,
                              common::exception::MakeError("configuration updates are off")),
       "HTTP/1.1 403 Forbidden\r\n"},
      {"another coded error", common::exception::New("ErrKelvanePluginConfigLock"),
       "HTTP/1.1 500 Internal Server Error\r\n"},
      {"a plain error", common::exception::MakeError("ErrConfigurationUpdatesOff later"),
       "HTTP/1.1 500 Internal Server Error\r\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    out_.str().clear();
    configure_ = [&](FakeHandler& h) { h.fail = c.fail; };
    auto [ctx, err] = Run("POST /kelvane/configuration HTTP/1.1\r\nX-Request-Id: 3\r\n\r\n");
    EXPECT_TRUE(out_.str().starts_with(c.status_line)) << out_.str();
  }
}

// A response whose work is done (Committed) is delivered even when a stop
// arrives after the handler; an uncommitted one is replaced by the stop.
TEST_F(ListenerTest, CommittedAnswerSurvivesALateStop) {
  // The handler sends the stop and then returns. A committed response is still delivered with no
  // error, while an uncommitted one is replaced by a 500.
  for (bool committed : {true, false}) {
    SCOPED_TRACE(committed ? "committed" : "not committed");
    int fds[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
    common::io::Fd stopRead(fds[0]), stopWrite(fds[1]);
    stop_fd_ = stopRead.get();
    out_.str().clear();
    configure_ = [&](FakeHandler& h) {
      h.on_handle = [&] {
        const unsigned char sig = SIGTERM;
        EXPECT_EQ(::send(stopWrite.get(), &sig, 1, 0), 1);
      };
      h.committed = committed;
    };
    auto [ctx, err] = Run("POST /kelvane/configuration HTTP/1.1\r\nX-Request-Id: 5\r\n\r\n");
    if (committed) {
      EXPECT_EQ(err, nullptr);
      EXPECT_TRUE(out_.str().starts_with("HTTP/1.1 200 OK\r\n")) << out_.str();
    } else {
      EXPECT_NE(err, nullptr);
      EXPECT_TRUE(out_.str().starts_with("HTTP/1.1 500 Internal Server Error\r\n")) << out_.str();
    }
  }
  // Reset because stopRead was closed at the end of the last iteration.
  stop_fd_ = -1;
}

// Text error bodies carry printable ASCII and line feeds only: bytes from a
// request quoted in an error are written as \xNN, as in headers.
TEST_F(ListenerTest, ErrorBodiesAreEscaped) {
  // Bytes outside printable ASCII in an error body become \xNN, as in headers. Here 0xFF and 0x01
  // appear as \xFF and \x01, and the plain error's body is its message alone.
  configure_ = [&](FakeHandler& h) {
    h.fail = common::exception::MakeError(std::string("invalid character '\xff' after \x01"));
  };
  auto [ctx, err] = Run("POST /kelvane/configuration HTTP/1.1\r\n\r\n");
  const std::string& out = out_.str();
  const size_t body = out.find("\r\n\r\n");
  ASSERT_NE(body, std::string::npos);
  const std::string text = out.substr(body + 4);
  EXPECT_EQ(text, "invalid character '\\xFF' after \\x01");
  EXPECT_EQ(out.find('\xff'), std::string::npos);
}

}  // namespace
}  // namespace msgl
