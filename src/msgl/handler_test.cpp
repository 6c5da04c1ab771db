#include "msgl/handler.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "common/exception/error.h"
#include "common/io/stream.h"
#include "common/runtime/logger/logger.h"
#include "common/runtime/util/time.h"
#include "resourceModel/kelvane/json.h"

namespace msgl {
namespace {

using common::exception::MakeError;
using common::exception::MessageOf;
using nlohmann::json;
namespace rm = resourceModel::kelvane;

class FakeProvider : public kvane::Provider {
 public:
  std::shared_ptr<rm::KelvaneCollection> result;
  model::Error err;
  std::vector<std::string> seenIDs;
  int recorded = 0;  // how often the after-delivery action ran
  kvane::Collected Process(const ::model::KelvaneContext& ctx) override {
    seenIDs.push_back(ctx.TransactionID);
    return {result, err, [this] { ++recorded; }};
  }
};

class FakeUptime : public kvane::model::Uptime {
 public:
  std::shared_ptr<rm::KelvaneCollection> result;
  model::Error err;
  std::pair<std::shared_ptr<rm::KelvaneCollection>, model::Error> Info() override {
    return {result, err};
  }
};

// A configuration store over an in-memory map whose lock shows whether the
// map is read and written while it is held.
class FakeStore : public config::CfgService {
 public:
  json file = json::object();
  model::Error getErr, setErr, lockErr;
  bool locked = false;
  std::vector<std::string> calls;  // "get", "set", each with "+lock" when locked

  class Lock : public config::ConfigLock {
   public:
    explicit Lock(bool& flag) : flag_(flag) { flag_ = true; }
    ~Lock() override { flag_ = false; }

   private:
    bool& flag_;
  };

  std::pair<model::ChecksumConfig, model::Error> GetCheckSumConfig() override { return {}; }
  std::pair<json, model::Error> GetKvanePluginConfMap() override {
    calls.push_back(locked ? "get+lock" : "get");
    if (getErr) return {json::object(), getErr};
    return {file.is_null() ? json::object() : file, nullptr};
  }
  std::pair<model::KvanePluginConfig, model::Error> GetKvanePluginConfig() override { return {}; }
  model::Error SetChecksumConfig(const model::ChecksumConfig&) override { return nullptr; }
  model::Error SetKvanePluginMap(const json& map) override {
    calls.push_back(locked ? "set+lock" : "set");
    if (setErr) return setErr;
    file = map;
    return nullptr;
  }
  std::pair<std::unique_ptr<config::ConfigLock>, model::Error> LockKvanePluginMap() override {
    if (lockErr) return {nullptr, lockErr};
    return {std::make_unique<Lock>(locked), nullptr};
  }
};

// Gives its text, then fails as a body cut short before its announced length.
class ShortBody : public common::io::Reader {
 public:
  explicit ShortBody(std::string text) : text_(std::move(text)) {}
  model::Error Read(char* buf, size_t size, size_t& got) override {
    got = std::min(size, text_.size() - pos_);
    std::copy_n(text_.data() + pos_, got, buf);
    pos_ += got;
    return got ? nullptr : MakeError("unexpected EOF");
  }

 private:
  std::string text_;
  size_t pos_ = 0;
};

common::runtime::logger::Config LogConfig() {
  common::runtime::logger::Config c;
  c.Name = "handler-test";
  c.Level = common::runtime::logger::INFO();
  c.Dest = common::runtime::logger::DISCARD_DEST();
  return c;
}

std::string ReadBody(const model::Response& r) {
  std::string out;
  if (r.Body) {
    EXPECT_EQ(common::io::ReadAll(*r.Body, out), nullptr);
  }
  return out;
}

std::shared_ptr<rm::KelvaneCollection> Collection(const char* type, bool withUptime) {
  auto c = std::make_shared<rm::KelvaneCollection>();
  c->CreateTimeUTC = common::runtime::util::FromUnix(1709629964);
  c->CreatedBy = rm::kCreatedBy;
  c->Name = rm::kName;
  c->Type = type;
  if (withUptime) {
    c->Uptime = std::make_shared<rm::Uptime>();
    c->Uptime->SystemUptime = 42;
  }
  return c;
}

class HandlerTest : public ::testing::Test {
 protected:
  HandlerTest() : log_(LogConfig()) {
    auto w = std::make_unique<common::io::StringWriter>();
    logText_ = &w->str();
    log_.SetWriter(std::move(w));
    cfg_.URLSuffix = {{"kelvaneCollection", "/broker/state"}, {"kelvaneUptime", "/broker/up"}};
  }

  kvaneHandler Make() { return kvaneHandler(&cfg_, &log_, provider_, uptime_, store_); }

  static model::Request MakeRequest(std::string body, const char* id = "req-7") {
    model::Request r;
    r.Body = common::io::NewStringReader(std::move(body));
    if (id) r.Headers.SetKeyValue("X-Request-Id", id);
    r.TransactionID = "listener-id";
    return r;
  }

  model::KvanePluginConfig cfg_;
  std::shared_ptr<FakeProvider> provider_ = std::make_shared<FakeProvider>();
  std::shared_ptr<FakeUptime> uptime_ = std::make_shared<FakeUptime>();
  std::shared_ptr<FakeStore> store_ = std::make_shared<FakeStore>();
  common::runtime::logger::loggerImpl log_;
  std::string* logText_;
};

TEST_F(HandlerTest, ResponseHeadersByOutcome) {
  using H = std::map<std::string, std::string>;
  enum Route { kState, kUptime, kConfig };
  struct Case {
    const char* name;
    Route route;
    std::shared_ptr<rm::KelvaneCollection> collection;
    bool suffixes;
    int status;
    H headers;
    bool body;
  } cases[] = {
      {"state with collection", kState, Collection("kelvaneCollection", true), true, 200,
       H{{"Content-Type", "text/json"},
         {"Corvexa-Plugin-Broker-Path", "/broker/state"},
         {"Corvexa-Plugin-Persist-Data", "true"},
         {"X-Request-Id", "req-7"}},
       true},
      {"state without collection", kState, nullptr, true, 204,
       H{{"Content-Type", "text/json"},
         {"Corvexa-Plugin-Broker-Path", "/broker/state"},
         {"Corvexa-Plugin-Persist-Data", "true"},
         {"X-Request-Id", "req-7"}},
       false},
      {"state, no destination configured", kState, Collection("kelvaneCollection", true), false,
       200,
       H{{"Content-Type", "text/json"},
         {"Corvexa-Plugin-Persist-Data", "true"},
         {"X-Request-Id", "req-7"}},
       true},
      {"uptime with uptime", kUptime, Collection("kelvaneUptime", true), true, 200,
       H{{"Content-Type", "text/json"},
         {"Corvexa-Plugin-Broker-Path", "/broker/up"},
         {"Corvexa-Plugin-Persist-Data", "true"},
         {"X-Request-Id", "req-7"}},
       true},
      {"uptime collection without uptime", kUptime, Collection("kelvaneUptime", false), true, 204,
       H{{"Content-Type", "text/json"},
         {"Corvexa-Plugin-Broker-Path", "/broker/up"},
         {"Corvexa-Plugin-Persist-Data", "true"},
         {"X-Request-Id", "req-7"}},
       false},
      {"uptime without collection", kUptime, nullptr, false, 204,
       H{{"Content-Type", "text/json"},
         {"Corvexa-Plugin-Persist-Data", "true"},
         {"X-Request-Id", "req-7"}},
       false},
      {"configuration stored", kConfig, nullptr, true, 200,
       H{{"Content-Type", "text/json"}, {"X-Request-Id", "req-7"}}, true},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    cfg_.URLSuffix.clear();
    if (tc.suffixes) {
      cfg_.URLSuffix = {{"kelvaneCollection", "/broker/state"}, {"kelvaneUptime", "/broker/up"}};
    }
    provider_->result = tc.collection;
    uptime_->result = tc.collection;
    kvaneHandler h = Make();
    model::Request req = MakeRequest("{}");
    auto [resp, err] = tc.route == kState    ? h.HandleKvane(req)
                       : tc.route == kUptime ? h.HandleSystemUptime(req)
                                             : h.HandleConfig(req);
    ASSERT_EQ(err, nullptr);
    ASSERT_NE(resp, nullptr);
    EXPECT_EQ(resp->Status, tc.status);
    H got;
    for (const auto& [k, v] : resp->Headers.map()) {
      ASSERT_EQ(v.size(), 1u) << k;
      got[k] = v[0];
    }
    EXPECT_EQ(got, tc.headers);
    EXPECT_EQ(resp->TransactionID, "req-7");
    EXPECT_EQ(resp->Body != nullptr, tc.body);
    if (tc.body && tc.collection) {
      EXPECT_EQ(ReadBody(*resp), rm::MarshalIndent(*tc.collection).first);
    }
  }
}

TEST_F(HandlerTest, StateBodyIsIndentedWithHtmlCharactersAsTheyAre) {
  provider_->result = Collection("kelvaneCollection", false);
  provider_->result->LoggedOnUsers.emplace_back().Username = "a&b<c>";
  model::Request req = MakeRequest("");
  auto [resp, err] = Make().HandleKvane(req);
  ASSERT_EQ(err, nullptr);
  const std::string body = ReadBody(*resp);
  EXPECT_NE(body.find("\n   \"loggedOnUsers\": [\n      {\n         \"username\": \"a&b<c>\","),
            std::string::npos)
      << body;
  EXPECT_EQ(body.substr(body.size() - 2), "}\n");
}

TEST_F(HandlerTest, RequestIdentifierComesOnlyFromTheHeader) {
  model::Request req = MakeRequest("", nullptr);
  auto [resp, err] = Make().HandleKvane(req);
  ASSERT_EQ(err, nullptr);
  EXPECT_EQ(provider_->seenIDs, std::vector<std::string>{""});
  EXPECT_EQ(resp->Headers.GetKeyValues("X-Request-Id"), std::vector<std::string>{""});
  EXPECT_EQ(resp->TransactionID, "");
}

TEST_F(HandlerTest, CollaboratorErrorsAreReturnedWithoutResponse) {
  // The state error wins even when a collection came with it.
  provider_->result = Collection("kelvaneCollection", true);
  provider_->err = MakeError("failed to collect uptime");
  uptime_->result = Collection("kelvaneUptime", true);
  uptime_->err = MakeError("uptime broke");
  // A collection that cannot be written as JSON.
  auto unwritable = Collection("kelvaneCollection", true);
  unwritable->CreateTimeUTC = common::runtime::util::FromUnix(253402300800);  // year 10000

  model::Request r1 = MakeRequest("");
  auto [s, serr] = Make().HandleKvane(r1);
  EXPECT_EQ(s, nullptr);
  EXPECT_EQ(MessageOf(serr), "failed to collect uptime");

  model::Request r2 = MakeRequest("");
  auto [u, uerr] = Make().HandleSystemUptime(r2);
  EXPECT_EQ(u, nullptr);
  EXPECT_EQ(MessageOf(uerr), "uptime broke");

  provider_->err = nullptr;
  provider_->result = unwritable;
  uptime_->err = nullptr;
  uptime_->result = unwritable;
  model::Request r3 = MakeRequest("");
  EXPECT_NE(Make().HandleKvane(r3).second, nullptr);
  model::Request r4 = MakeRequest("");
  EXPECT_NE(Make().HandleSystemUptime(r4).second, nullptr);
}

// The handler passes the recording of the report on to a response that
// carries the collection, and to nothing else.
TEST_F(HandlerTest, OnlyAStateResponseWithTheCollectionRecordsIt) {
  struct Case {
    const char* name;
    std::shared_ptr<rm::KelvaneCollection> collection;
    model::Error err;
    bool attached;
  } cases[] = {
      {"collection reported", Collection("kelvaneCollection", true), nullptr, true},
      {"nothing to report (204)", nullptr, nullptr, false},
      {"uptime failed", Collection("kelvaneCollection", false),
       MakeError("failed to collect uptime"), false},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    provider_->result = tc.collection;
    provider_->err = tc.err;
    provider_->recorded = 0;
    model::Request req = MakeRequest("");
    auto [resp, err] = Make().HandleKvane(req);
    EXPECT_EQ(provider_->recorded, 0);  // not before the response is written
    EXPECT_EQ(resp != nullptr && resp->AfterDelivery, tc.attached);
    if (resp && resp->AfterDelivery) {
      resp->AfterDelivery();
      EXPECT_EQ(provider_->recorded, 1);
    }
  }
}

TEST(CopyMapValueTest, MergeRules) {
  struct Case {
    const char* name;
    const char* stored;
    const char* update;
    const char* want;
  } cases[] = {
      {"nested object merges member by member",
       R"({"urlSuffix":{"kelvaneCollection":"/a","kelvaneUptime":"/u"},"logLevel":"INFO"})",
       R"({"urlSuffix":{"kelvaneUptime":"/v","new":"/n"}})",
       R"({"logLevel":"INFO","urlSuffix":{"kelvaneCollection":"/a","kelvaneUptime":"/v","new":"/n"}})"},
      {"deep merge keeps unmentioned keys at every depth", R"({"a":{"b":{"c":1,"d":2},"e":3}})",
       R"({"a":{"b":{"c":9}}})", R"({"a":{"b":{"c":9,"d":2},"e":3}})"},
      {"array replaced whole", R"({"list":[1,2,3]})", R"({"list":[4]})", R"({"list":[4]})"},
      {"object replaced by a text", R"({"pluginPath":{"configuration":"/c"}})",
       R"({"pluginPath":"/x"})", R"({"pluginPath":"/x"})"},
      {"object replaced by null", R"({"urlSuffix":{"k":"v"}})", R"({"urlSuffix":null})",
       R"({"urlSuffix":null})"},
      {"object replaced by an array", R"({"o":{"k":1}})", R"({"o":[1]})", R"({"o":[1]})"},
      {"scalar replaced by an object", R"({"o":5})", R"({"o":{"k":1}})", R"({"o":{"k":1}})"},
      {"new key added", R"({})", R"({"SendSnapshotInSeconds":60})",
       R"({"SendSnapshotInSeconds":60})"},
      {"empty update changes nothing", R"({"a":1})", R"({})", R"({"a":1})"},
  };
  for (const auto& tc : cases) {
    json stored = json::parse(tc.stored);
    json& out = copyMapValue(stored, json::parse(tc.update));
    EXPECT_EQ(&out, &stored) << tc.name;
    EXPECT_EQ(stored, json::parse(tc.want)) << tc.name;
  }
}

TEST_F(HandlerTest, ConfigUpdateMergesUnderTheLockAndAnswersSuccess) {
  store_->file = json::parse(
      R"({"urlSuffix":{"kelvaneCollection":"/a","kelvaneUptime":"/u"},"pluginPath":{"kvaneCollection":"/k"},"list":[1,2,3]})");
  model::Request req = MakeRequest(R"( {"urlSuffix":{"kelvaneUptime":"/new"},"list":[7]} )");
  auto [resp, err] = Make().HandleConfig(req);
  ASSERT_EQ(err, nullptr);
  EXPECT_EQ(resp->Status, 200);
  EXPECT_EQ(ReadBody(*resp), "{\"result\":\"success\"}");
  EXPECT_EQ(store_->file,
            json::parse(R"({"urlSuffix":{"kelvaneCollection":"/a","kelvaneUptime":"/new"},)"
                        R"("pluginPath":{"kvaneCollection":"/k"},"list":[7]})"));
  EXPECT_EQ(store_->calls, (std::vector<std::string>{"get+lock", "set+lock"}));
  EXPECT_FALSE(store_->locked);
  EXPECT_NE(logText_->find("INFO   Received config - operation completed\n"), std::string::npos)
      << *logText_;
  EXPECT_EQ(cfg_.URLSuffix.at("kelvaneUptime"), "/broker/up");  // this run's record stays
}

TEST_F(HandlerTest, ConfigNullBodyAndNullFile) {
  store_->file = json::parse(R"({"a":{"b":1}})");
  model::Request nullBody = MakeRequest("null");
  ASSERT_EQ(Make().HandleConfig(nullBody).second, nullptr);
  EXPECT_EQ(store_->file, json::parse(R"({"a":{"b":1}})"));
  EXPECT_EQ(store_->calls, (std::vector<std::string>{"get+lock", "set+lock"}));

  store_->file = nullptr;  // the store reads a file holding null as {}
  model::Request update = MakeRequest(R"({"x":[true]})");
  ASSERT_EQ(Make().HandleConfig(update).second, nullptr);
  EXPECT_EQ(store_->file, json::parse(R"({"x":[true]})"));
}

TEST_F(HandlerTest, ConfigNumbersDecodeAsDoubles) {
  model::Request req = MakeRequest(R"({"SendSnapshotInSeconds":60,"big":9007199254740993})");
  ASSERT_EQ(Make().HandleConfig(req).second, nullptr);
  EXPECT_TRUE(store_->file["SendSnapshotInSeconds"].is_number_float());
  EXPECT_EQ(store_->file["SendSnapshotInSeconds"].get<double>(), 60.0);
  EXPECT_EQ(store_->file["big"].get<double>(), 9007199254740992.0);
}

TEST_F(HandlerTest, BadConfigBodiesLeaveTheFileAlone) {
  const std::string atLimit = std::string(kMaxConfigDepth, '[') + std::string(kMaxConfigDepth, ']');
  const std::string overLimit = "{\"a\":" + atLimit + "}";
  const std::string huge = std::string(1000000, '[');
  struct Case {
    const char* name;
    std::string body;
    std::string wantPrefix;  // the error message starts with this
  } cases[] = {
      {"empty", "",
       "parse error at line 1, column 1: syntax error while parsing value - unexpected end of "
       "input"},
      {"only white space", " \n\t",
       "parse error at line 2, column 2: syntax error while parsing value - unexpected end of "
       "input"},
      {"not JSON", "hello",
       "parse error at line 1, column 1: syntax error while parsing value - invalid literal"},
      {"array", "[1,2]", "cannot unmarshal array into a JSON object"},
      {"number", "12", "cannot unmarshal number into a JSON object"},
      {"string", "\"x\"", "cannot unmarshal string into a JSON object"},
      {"boolean", "true", "cannot unmarshal bool into a JSON object"},
      {"trailing garbage", "{\"a\":1} x",
       "parse error at line 1, column 9: syntax error while parsing value - invalid literal; last "
       "read: '1} x'; expected end of input"},
      {"second document", "{} {}",
       "parse error at line 1, column 4: syntax error while parsing value - unexpected '{'; "
       "expected end of input"},
      {"truncated object", "{\"a\":",
       "parse error at line 1, column 6: syntax error while parsing value - unexpected end of "
       "input"},
      {"nesting one level too deep", overLimit, "exceeded max depth"},
      {"a million open brackets", huge, "exceeded max depth"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    store_->file = json::parse(R"({"keep":1})");
    store_->calls.clear();
    model::Request req = MakeRequest(tc.body);
    auto [resp, err] = Make().HandleConfig(req);
    EXPECT_EQ(resp, nullptr);
    ASSERT_NE(err, nullptr);
    EXPECT_EQ(err->Message().rfind(tc.wantPrefix, 0), 0u) << err->Message();
    EXPECT_EQ(store_->file, json::parse(R"({"keep":1})"));
    EXPECT_TRUE(store_->calls.empty());
  }

  // Exactly at the limit is still accepted as far as depth goes (then refused as an array).
  EXPECT_EQ(MessageOf(decodeConfigBody(atLimit).second),
            "cannot unmarshal array into a JSON object");
  EXPECT_EQ(decodeConfigBody("{\"a\":" + std::string(kMaxConfigDepth - 1, '[') +
                             std::string(kMaxConfigDepth - 1, ']') + "}")
                .second,
            nullptr);
}

TEST_F(HandlerTest, ConfigFailuresOfReadLockAndStore) {
  struct Case {
    const char* name;
    std::function<void(FakeStore&)> setup;
    std::unique_ptr<common::io::Reader> body;
    std::string want;
    std::vector<std::string> calls;
  };
  std::vector<Case> cases;
  cases.push_back({"body shorter than announced",
                   [](FakeStore&) {},
                   std::make_unique<ShortBody>("{\"a\":1"),
                   "unexpected EOF",
                   {}});
  cases.push_back({"lock fails",
                   [](FakeStore& s) { s.lockErr = MakeError("lock busy"); },
                   common::io::NewStringReader("{}"),
                   "lock busy",
                   {}});
  cases.push_back({"stored file unreadable",
                   [](FakeStore& s) { s.getErr = MakeError("JSONFileNotFound"); },
                   common::io::NewStringReader("{}"),
                   "JSONFileNotFound",
                   {"get+lock"}});
  cases.push_back({"write fails",
                   [](FakeStore& s) { s.setErr = MakeError("JSONFailedToWrite"); },
                   common::io::NewStringReader("{\"b\":2}"),
                   "JSONFailedToWrite",
                   {"get+lock", "set+lock"}});
  for (auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    store_ = std::make_shared<FakeStore>();
    store_->file = json::parse(R"({"keep":1})");
    tc.setup(*store_);
    model::Request req = MakeRequest("");
    req.Body = std::move(tc.body);
    auto [resp, err] = Make().HandleConfig(req);
    EXPECT_EQ(resp, nullptr);
    EXPECT_EQ(MessageOf(err), tc.want);
    EXPECT_EQ(store_->calls, tc.calls);
    EXPECT_EQ(store_->file, json::parse(R"({"keep":1})"));
    EXPECT_FALSE(store_->locked);
  }
  EXPECT_EQ(logText_->find("Received config"), std::string::npos);
}

}  // namespace
}  // namespace msgl
