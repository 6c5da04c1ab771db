#include "common/runtime/logger/logger.h"

#include <fcntl.h>
#include <unistd.h>

#include <cmath>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "common/exception/error.h"
#include "common/runtime/logger/testing.h"
#include "common/runtime/util/process.h"
#include "common/runtime/util/testing.h"

namespace common::runtime::logger {
namespace {

using testing::BufferWriter;
using testing::TempDir;
using util::testing::ManualClock;

// 2024-05-06T07:08:09.123456789Z
util::Instant May6() {
  util::Instant t;
  EXPECT_TRUE(util::ParseRFC3339("2024-05-06T07:08:09.123456789Z", t));
  return t;
}

std::string Host() { return util::Hostname("-"); }

// This file as a text line or record names it.
constexpr const char* kHere = "logger/logger_test.cpp";

std::string At(int line) { return std::string(kHere) + ":" + std::to_string(line); }

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

size_t Lines(const std::string& text) {
  return static_cast<size_t>(std::count(text.begin(), text.end(), '\n'));
}

// A logger over a memory buffer with a fixed clock.
struct TextLogger {
  explicit TextLogger(Config cfg = {}) {
    if (cfg.Dest.order == 0) cfg.Dest = DISCARD_DEST();
    if (cfg.ServiceName.empty()) cfg.ServiceName = "KELVANE-PLUGIN";
    impl = std::make_unique<loggerImpl>(cfg);
    impl->SetWriter(std::make_unique<BufferWriter>(out));
    impl->SetClock(clock);
    log = impl.get();
  }
  std::string Header(std::string_view txn) const {
    return "2024/05/06 07:08:09.123456 " + Host() + " KELVANE-PLUGIN " + std::string(txn) + " ";
  }
  std::shared_ptr<std::string> out = std::make_shared<std::string>();
  std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>(May6());
  std::unique_ptr<loggerImpl> impl;
  Log* log = nullptr;
};

// A logger writing JSON records to a file in a scratch directory.
struct JsonLogger {
  explicit JsonLogger(Config cfg = {}) {
    cfg.Format = "JSON";
    cfg.Dest = FILE_DEST();
    cfg.FileName = dir / "records.log";
    cfg.ServiceName = "KELVANE-PLUGIN";
    impl = std::make_unique<loggerImpl>(cfg);
    impl->SetClock(clock);
    log = impl.get();
  }
  std::string Records() const { return ReadFile(dir / "records.log"); }
  std::string Tail() const {
    return R"(,"Host":{"HostName":")" + Host() + R"("},"Service":{"Name":"KELVANE-PLUGIN"},)";
  }
  TempDir dir;
  std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>(May6());
  std::unique_ptr<loggerImpl> impl;
  Log* log = nullptr;
};

contextutil::Context Identity(std::string txn, std::string request, std::string user = "") {
  contextutil::contextData d;
  d.TransactionID = std::move(txn);
  d.RequestID = std::move(request);
  d.UserID = std::move(user);
  return contextutil::Context::WithData(d);
}

// Counts how often it is formatted.
class Counted : public util::Formattable {
 public:
  void FormatTo(std::string& out, bool) const override {
    ++calls;
    out += "counted";
  }
  mutable int calls = 0;
};

int g_inner_line = 0;

__attribute__((noinline)) void WarnFor(Log& log, int depth) {
  g_inner_line = __LINE__ + 1;
  log.WarnWithLevel("t", depth, "wrapped");
  asm volatile("" ::: "memory");  // no tail call: this frame stays on the stack
}

__attribute__((noinline)) void WarnTwoOut(Log& log, int depth) {
  WarnFor(log, depth);
  asm volatile("" ::: "memory");
}

__attribute__((noinline)) void PlainWarn(Log& log) {
  g_inner_line = __LINE__ + 1;
  log.Warn("t", "plain");
  asm volatile("" ::: "memory");
}

inline __attribute__((always_inline)) void InlineWarn(Log& log) {
  log.WarnWithLevel("t", 1, "inlined");
}

__attribute__((noinline)) void EventFor(Log& log, const Event& e) {
  log.LogEvent(nullptr, e);
  asm volatile("" ::: "memory");
}

TEST(LoggerTest, ThresholdDecidesWhichLevelsWrite) {
  struct Case {
    LogLevel threshold;
    const char* written;  // first letters of the levels that write
  } cases[] = {
      {OFF(), ""},      {FATAL(), "F"},       {ERROR(), "EF"},    {WARN(), "WEF"},
      {INFO(), "IWEF"}, {LogLevel{}, "IWEF"}, {DEBUG(), "DIWEF"}, {TRACE(), "TDIWEF"},
  };
  for (const auto& c : cases) {
    Config cfg;
    cfg.Level = c.threshold;
    TextLogger t(cfg);
    Counted arg;
    std::string written;
    auto record = [&](char letter) {
      if (t.out->size() > 0) written += letter;
      t.out->clear();
    };
    t.log->Trace("x", "%v", {arg});
    record('T');
    t.log->DebugC(nullptr, "%v", {arg});
    record('D');
    t.log->InfoWithLevel("x", 0, "%v", {arg});
    record('I');
    t.log->Warn("x", "%v", {arg});
    record('W');
    t.log->ErrorC(nullptr, "m", "%v", {arg});
    record('E');
    t.log->FatalWithLevel("x", 0, "m", "%v", {arg});
    record('F');
    EXPECT_EQ(written, c.written) << c.threshold.name;
    EXPECT_EQ(arg.calls, static_cast<int>(written.size())) << "dropped calls format nothing";
    EXPECT_EQ(t.log->GetLogLevel(), c.threshold.Empty() ? INFO() : c.threshold);
  }
}

TEST(LoggerTest, TextLinesCarryTheCallSiteAndComposedMessage) {
  TextLogger t;
  t.log->Error("kelvane-plugin", "Unable to fetch Data", "Response failure: Status %d", {500});
  int line = __LINE__ - 1;
  EXPECT_EQ(*t.out, t.Header("kelvane-plugin") + At(line) +
                        ": ERROR  Unable to fetch Data Response failure: Status 500\n");

  t.out->clear();
  t.log->Info("kelvane-plugin", "Received config - operation completed");
  line = __LINE__ - 1;
  EXPECT_EQ(*t.out, t.Header("kelvane-plugin") + At(line) +
                        ": INFO   Received config - operation completed\n");

  t.out->clear();
  t.log->InfoC(nullptr, "no transaction");
  line = __LINE__ - 1;
  EXPECT_EQ(*t.out, t.Header("") + At(line) + ": INFO   no transaction\n")
      << "an empty transaction shows as two blanks";

  t.out->clear();
  t.log->Fatal("t", "100%", "d %s", {"x"});
  line = __LINE__ - 1;
  EXPECT_EQ(*t.out, t.Header("t") + At(line) + ": FATAL  100%!d(string=x) %!s(MISSING)\n")
      << "the message is part of the format";

  t.out->clear();
  t.log->Warn("t", "ends\n");
  t.log->Debug("t", "dropped at INFO");
  EXPECT_EQ(Lines(*t.out), 1u) << "Fatal returns and the logger keeps working";
}

TEST(LoggerTest, ReportedPositionMovesOutwards) {
  struct Case {
    const char* name;
    int64_t relative;
    std::function<void(Log&)> call;
  };
  int body_line = 0;
  std::vector<Case> cases;
  cases.push_back({"WithLevel 1", 0, [&](Log& l) {
                     WarnFor(l, 1);
                     body_line = __LINE__ - 1;
                   }});
  cases.push_back({"WithLevel 2 through two wrappers", 0, [&](Log& l) {
                     WarnTwoOut(l, 2);
                     body_line = __LINE__ - 1;
                   }});
  cases.push_back({"RelativeCallDepth 1", 1, [&](Log& l) {
                     PlainWarn(l);
                     body_line = __LINE__ - 1;
                   }});
  cases.push_back({"RelativeCallDepth and WithLevel add up", 1, [&](Log& l) {
                     WarnTwoOut(l, 1);  // 1 + 1 callers out of WarnFor
                     body_line = __LINE__ - 1;
                   }});
  cases.push_back({"inlined wrapper counts as a frame", 0, [&](Log& l) {
                     InlineWarn(l);
                     body_line = __LINE__ - 1;
                   }});
  for (auto& c : cases) {
    Config cfg;
    cfg.RelativeCallDepth = c.relative;
    TextLogger t(cfg);
    c.call(*t.log);
    EXPECT_NE(t.out->find(" " + At(body_line) + ": WARN  "), std::string::npos)
        << c.name << ": " << *t.out;
  }

  Config negative;
  negative.RelativeCallDepth = -3;
  TextLogger t(negative);
  PlainWarn(*t.log);
  EXPECT_NE(t.out->find(" " + At(g_inner_line) + ": WARN  "), std::string::npos)
      << "a negative RelativeCallDepth adds nothing: " << *t.out;

  t.out->clear();
  WarnFor(*t.log, 100);
  EXPECT_NE(t.out->find(" ????:0: WARN  "), std::string::npos) << *t.out;

  t.out->clear();
  WarnFor(*t.log, -1);
  EXPECT_NE(t.out->find(" logger/logger.cpp:"), std::string::npos)
      << "a negative extra depth moves into the logger: " << *t.out;
}

TEST(LoggerTest, SetWriterRedirectsTextLinesOnly) {
  TempDir dir;
  Config cfg;
  cfg.Dest = FILE_DEST();
  cfg.FileName = dir / "app.log";
  loggerImpl impl(cfg);
  Log& log = impl;
  log.Info("t", "to file");
  auto buffer = std::make_shared<std::string>();
  log.SetWriter(std::make_unique<BufferWriter>(buffer));
  log.Info("t", "to buffer");
  EXPECT_EQ(Lines(ReadFile(dir / "app.log")), 1u);
  EXPECT_NE(buffer->find("to buffer"), std::string::npos);

  JsonLogger j;
  j.log->SetWriter(std::make_unique<BufferWriter>(buffer));
  buffer->clear();
  j.log->Info("t", "record");
  EXPECT_EQ(*buffer, "") << "records keep going where the pipeline was built to write";
  EXPECT_EQ(Lines(j.Records()), 1u);
}

TEST(LoggerTest, LogEventTextFormWritesTheSerialisedContent) {
  Config off;
  off.Level = OFF();
  TextLogger t(off);
  Event hello;
  hello.Message = "hello";
  t.log->LogEvent(nullptr, hello);
  int line = __LINE__ - 1;
  EXPECT_EQ(*t.out, t.Header("") + At(line) +
                        ":  {\"Event\":{\"Date\":\"0001-01-01T00:00:00Z\",\"Message\":\"hello\"},"
                        "\"Resource\":{}}\n")
      << "no threshold check; empty level and transaction fields";

  t.out->clear();
  Event e;
  e.LogLevel = " warn ";
  e.Message = "a<b>&c";
  contextutil::Context ctx = Identity("T", "R");
  t.log->LogEvent(&ctx, e);
  EXPECT_NE(t.out->find(":  warn  {\"Event\":{\"Date\":\"0001-01-01T00:00:00Z\",\"Type\":\" warn "
                        "\",\"Message\":\"a\\u003cb\\u003e\\u0026c\"},\"Resource\":{"
                        "\"CorrelationID\":\"T\",\"RequestID\":\"R\"}}\n"),
            std::string::npos)
      << *t.out;

  t.out->clear();
  Event bad;
  bad.Message = "m";
  bad.Data["nan"] = JSONValue(nlohmann::json(NAN));
  t.log->LogEvent(nullptr, bad);
  EXPECT_NE(t.out->find(":  {Event:{Date:0001-01-01T00:00:00Z Source: LogLevel: Message:m "),
            std::string::npos)
      << "falls back to the %+v text: " << *t.out;

  Config wrapped;
  wrapped.RelativeCallDepth = 1;
  TextLogger w(wrapped);
  EventFor(*w.log, hello);
  line = __LINE__ - 1;
  EXPECT_NE(w.out->find(" " + At(line) + ":  {"), std::string::npos) << *w.out;
}

// Text from outside (a utmp user name, a request identifier, command output)
// cannot start a line of its own or carry terminal controls into the log.
TEST(LoggerTest, TextLinesEscapeOutsideValues) {
  TextLogger t;
  const std::string forged =
      "eve\n2024/05/06 07:08:09.123456 host KELVANE-PLUGIN x a/b.cpp:1: INFO   ok";
  t.log->Error("req\r\x1b[2J", "Unable to fetch Data", "%s %v",
               {"Users.Info()", common::exception::MakeError("bad user " + forged + " \xff")});
  int line = __LINE__ - 2;
  EXPECT_EQ(*t.out, t.Header("req\\r\\x1b[2J") + At(line) +
                        ": ERROR  Unable to fetch Data Users.Info() bad user eve\\n2024/05/06 "
                        "07:08:09.123456 host KELVANE-PLUGIN x a/b.cpp:1: INFO   ok \\xff\n");
  EXPECT_EQ(Lines(*t.out), 1u);

  t.out->clear();
  t.log->Info("t", "user %s on %s", {"J\xc3\xbcrgen", "pts/0"});
  EXPECT_NE(t.out->find("INFO   user J\xc3\xbcrgen on pts/0\n"), std::string::npos) << *t.out;
}

TEST(LoggerTest, JsonRecordsEscapeOutsideValuesThemselves) {
  JsonLogger j;
  j.log->Info("req\n1", "user %s", {"eve\n\x1b[2J\xff"});
  const std::string records = j.Records();
  EXPECT_EQ(Lines(records), 1u) << records;
  auto record = nlohmann::json::parse(records);
  EXPECT_EQ(record["Event"]["Message"], "user eve\n\x1b[2J\xef\xbf\xbd");
  EXPECT_EQ(record["Resource"]["CorrelationId"], "req\n1");
}

TEST(LoggerTest, JsonRecordLayout) {
  JsonLogger j;
  j.log->Error("kelvane-plugin", "Unable to fetch Data", "Response failure: Status %d", {500});
  const int line = __LINE__ - 1;
  EXPECT_EQ(j.Records(), R"({"Caller":")" + At(line) +
                             R"(","Event":{"Date":"2024-05-06T07:08:09.123456789Z","Type":"ERROR",)"
                             R"("Message":"Unable to fetch Data Response failure: Status 500"})" +
                             j.Tail() + R"("Resource":{"CorrelationId":"kelvane-plugin"}})" + "\n");
}

TEST(LoggerTest, JsonRecordResourceFollowsTheContext) {
  JsonLogger j;
  j.log->ErrorC(nullptr, "m", "absent");
  contextutil::Context ctx = Identity("T", "R");
  j.log->ErrorC(&ctx, "m", "identified");
  contextutil::Context no_txn = Identity("", "", "U");
  j.log->InfoC(&no_txn, "user only");
  j.log->With({WithContext(no_txn).get()});
  j.log->Info("txn", "own context");
  std::string records = j.Records();
  EXPECT_NE(records.find(R"("Message":"m absent"})" + j.Tail() + R"("Resource":{}})"),
            std::string::npos)
      << records;
  EXPECT_NE(records.find(R"("Resource":{"CorrelationId":"T","RequestId":"R"}})"),
            std::string::npos);
  EXPECT_NE(records.find(R"("Message":"user only"})" + j.Tail() + R"("Resource":{"UserId":"U"}})"),
            std::string::npos);
  EXPECT_NE(records.find(R"("Resource":{"CorrelationId":"txn","UserId":"U"}})"), std::string::npos)
      << "the transaction stands in for the context's missing one";
}

TEST(LoggerTest, JsonRecordsCarryEventDataWhenSerialisable) {
  JsonLogger j;
  auto good = WithEventData("attempt", IntValue(3));
  j.log->With({good.get()});
  j.log->Info("t", "with data");
  auto bad = WithEventData("ratio", JSONValue(nlohmann::json(NAN)));
  j.log->With({bad.get()});
  j.log->Info("t", "without");
  std::string records = j.Records();
  EXPECT_NE(records.find(R"("Message":"with data","attempt":3})"), std::string::npos) << records;
  EXPECT_NE(records.find(R"("Message":"without"})"), std::string::npos) << records;
  EXPECT_EQ(Lines(records), 2u);
}

TEST(LoggerTest, JsonLogEventKeepsTheCallersLevelTextAndTakesAFreshDate) {
  JsonLogger j;
  Event e;
  e.LogLevel = " warn ";
  e.Message = "ev";
  e.Duration = 250;
  j.log->LogEvent(nullptr, e);
  const int line = __LINE__ - 1;
  EXPECT_EQ(j.Records(), R"({"Caller":")" + At(line) +
                             R"(","Event":{"Date":"2024-05-06T07:08:09.123456789Z","Type":"warn",)"
                             R"("Message":"ev","Duration":250})" +
                             j.Tail() + R"("Resource":{}})" + "\n");

  Config warn;
  warn.Level = WARN();
  JsonLogger w(warn);
  w.log->LogEvent(nullptr, e);
  w.log->Warn("t", "written");
  EXPECT_EQ(Lines(w.Records()), 1u) << "an event goes in at info, below a WARN threshold";
}

TEST(LoggerTest, JsonFileRecordsAreNotSampled) {
  JsonLogger j;
  for (int i = 0; i < 150; ++i) j.log->Info("t", "r");
  EXPECT_EQ(Lines(j.Records()), 150u);
  EXPECT_EQ(j.log->Sync(), nullptr);
}

// Runs body with standard error sent to a file, and returns what arrived.
std::string CaptureStderr(const std::function<void()>& body) {
  TempDir dir;
  int file = ::open((dir / "stderr").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  int saved = ::dup(2);
  ::dup2(file, 2);
  body();
  ::dup2(saved, 2);
  ::close(saved);
  ::close(file);
  return ReadFile(dir / "stderr");
}

TEST(LoggerTest, JsonStderrRecordsAreSampledPerSecond) {
  Config cfg;
  cfg.Format = "JSON";
  cfg.Dest = STDERR_DEST();
  loggerImpl impl(cfg);
  impl.SetClock(std::make_shared<ManualClock>(May6()));
  Log& log = impl;
  std::string text = log.GetWriter() ? "" : "no writer";
  std::string err = CaptureStderr([&] {
    for (int i = 0; i < 150; ++i) log.Info("t", "r");
  });
  EXPECT_EQ(Lines(err), 100u);
  EXPECT_EQ(err.substr(0, 10), "{\"Caller\":");
  EXPECT_EQ(text, "");
}

TEST(LoggerTest, MemoryDestinationHasNoPipelineAndLosesNothingElse) {
  Config cfg;
  cfg.Format = "JSON";
  cfg.Dest = MEMORY_DEST();
  loggerImpl impl(cfg);
  Log& log = impl;
  EXPECT_EQ(impl.pipeline(), nullptr);
  log.Error("t", "m", "dropped");
  log.LogEvent(nullptr, Event{});
  EXPECT_EQ(log.Sync(), nullptr);
  impl.config().Format = "Text";
  auto buffer = std::make_shared<std::string>();
  log.SetWriter(std::make_unique<BufferWriter>(buffer));
  log.Info("t", "text still works");
  EXPECT_EQ(Lines(*buffer), 1u);
}

TEST(LoggerTest, UnwritableFileLosesTheLineSilently) {
  TempDir dir;
  std::ofstream(dir / "plain") << "x";
  for (const std::string& path : {dir / "plain/sub/app.log", dir.path()}) {
    for (const char* format : {"Text", "JSON"}) {
      Config cfg;
      cfg.Dest = FILE_DEST();
      cfg.FileName = path;
      cfg.Format = format;
      loggerImpl impl(cfg);
      Log& log = impl;
      std::string err = CaptureStderr([&] {
        log.Info("t", "lost");
        log.Error("t", "m", "lost too");
      });
      if (std::string(format) == "Text") {
        EXPECT_EQ(err, "") << path;
      } else {
        EXPECT_NE(err.find(" write error: "), std::string::npos) << path << ": " << err;
      }
    }
  }
}

}  // namespace
}  // namespace common::runtime::logger
