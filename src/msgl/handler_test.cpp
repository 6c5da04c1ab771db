/*
 * Tests drive kvaneHandler's three routes and the free functions behind the configuration route.
 * HandlerTest builds each handler over a scripted state provider, uptime collector and
 * configuration store, with request bodies coming from string readers and a captured log.
 * ConfigFileTest swaps in the real configuration service over a scratch directory, so that results
 * can be checked byte for byte in the written file. The cases cover headers and status for each
 * outcome, the after-delivery recording, both merge functions, the caps on body size, depth and
 * file size, decode errors, lock and store failures, the updates switch, a stop before the write,
 * and exact whole numbers.
 */
#include "msgl/handler.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <climits>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <nlohmann/json.hpp>

#include "common/exception/error.h"
#include "common/exception/exception.h"
#include "common/io/run_bounds.h"
#include "common/io/stream.h"
#include "common/json/serializer.h"
#include "common/runtime/logger/logger.h"
#include "common/runtime/logger/testing.h"
#include "common/runtime/util/time.h"
#include "config/cfg_dal.h"
#include "config/cfg_fields.h"
#include "config/testing.h"
#include "kvane/model/testing.h"
#include "msgl/listener.h"
#include "resourceModel/kelvane/json.h"

namespace msgl {
namespace {

using common::exception::MakeError;
using common::exception::MessageOf;
using common::runtime::logger::testing::CapturedLog;

// Unwraps an error built by common::exception::New, such as the kErrConfigurationUpdatesOff
// refusal, to its inner error, so that a test can read the message under the code. Any error that
// is not such an Exception gives nullptr.
model::Error InnerOf(const model::Error& err) {
  auto* coded = dynamic_cast<const common::exception::Exception*>(err.get());
  return coded ? coded->GetInnerError() : nullptr;
}
using nlohmann::json;
namespace rm = resourceModel::kelvane;

// Stands in for the state provider. Process returns whatever result and err the test set, notes
// the TransactionID it was asked with, and hands back an after-delivery action that only counts
// its runs. A test can then see whether HandleKvane attached that action and whether it has
// already run.
class FakeProvider : public kvane::Provider {
 public:
  std::shared_ptr<rm::KelvaneCollection> result;
  model::Error err;
  // One entry per Process call, in call order. It shows which identifier the handler put into the
  // context, including an empty one.
  std::vector<std::string> seenIDs;
  // Raised only when a response's AfterDelivery is called, never by Process itself.
  int recorded = 0;  // how often the after-delivery action ran
  kvane::Collected Process(const ::model::KelvaneContext& ctx) override {
    seenIDs.push_back(ctx.TransactionID);
    // The lambda captures this, so the provider must outlive any response that holds the action.
    // The fixture keeps it in a shared_ptr for the whole test.
    return {result, err, [this] { ++recorded; }};
  }
};

using kvane::model::testing::FakeUptime;

using config::testing::FakeStore;

// Gives its text, then fails as a body cut short before its announced length.
class ShortBody : public common::io::Reader {
 public:
  explicit ShortBody(std::string text) : text_(std::move(text)) {}
  // Copies up to size bytes from pos_. Once the text is used up it returns got 0 with an error.
  // For "{\"a\":1" the first Read hands over 6 bytes with no error; readConfigBody then reads
  // again and gets the error, which it returns in place of the partial body.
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

// INFO is the level of the handler's completion message, so that line passes the level filter and
// the log tests can look for it.
common::runtime::logger::Config LogConfig() {
  common::runtime::logger::Config c;
  c.Name = "handler-test";
  c.Level = common::runtime::logger::INFO();
  c.Dest = common::runtime::logger::DISCARD_DEST();
  return c;
}

// Drains a response body into a string. A response without a body, as a 204 has, gives "". A read
// failure also fails the test through the EXPECT.
std::string ReadBody(const model::Response& r) {
  std::string out;
  if (r.Body) {
    EXPECT_EQ(common::io::ReadAll(*r.Body, out), nullptr);
  }
  return out;
}

// Builds a collection with a fixed creation time and the given Type. withUptime adds an uptime of
// 42. That choice decides HandleSystemUptime's status: the handler answers 200 only when
// collection->Uptime is set, and 204 otherwise.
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

// Each test gets fresh collaborators. cfg_ starts with both suffix kinds, so state and uptime
// responses carry a broker path unless a case clears the map.
class HandlerTest : public ::testing::Test {
 protected:
  HandlerTest() : log_(LogConfig()) {
    cfg_.URLSuffix = {{"kelvaneCollection", "/broker/state"}, {"kelvaneUptime", "/broker/up"}};
  }

  // Builds a new handler on each call over the same fixture objects, so the store's file, mapCalls
  // and lockRuns carry over between handlers within one test. No RunBounds is passed, so the
  // constructor's default is used for the lock and the stop check.
  kvaneHandler Make() { return kvaneHandler(&cfg_, log_.get(), provider_, uptime_, store_); }

  // With id nullptr the X-Request-Id header is left out. TransactionID is set to "listener-id" so
  // that any response echoing it, instead of the header, would show up in
  // RequestIdentifierComesOnlyFromTheHeader.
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
  CapturedLog log_;
};

// One route per case. Clearing URLSuffix makes urlSuffix return "", and createResponseBody then
// leaves out the broker-path header. The configuration route shows neither broker path nor
// persist, because HandleConfig passes empty strings for both.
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
    // The map is cleared on every case, so a case without suffixes does not inherit the previous
    // case's map.
    cfg_.URLSuffix.clear();
    if (tc.suffixes) {
      cfg_.URLSuffix = {{"kelvaneCollection", "/broker/state"}, {"kelvaneUptime", "/broker/up"}};
    }
    provider_->result = tc.collection;
    // Both collaborators get the same collection; only the one behind the chosen route is
    // consulted.
    uptime_->result = tc.collection;
    kvaneHandler h = Make();
    // "{}" matters only to the configuration route. It decodes to an empty object, merges nothing,
    // and still goes through the lock, the read and the write before the 200 success body.
    model::Request req = MakeRequest("{}");
    auto [resp, err] = tc.route == kState    ? h.HandleKvane(req)
                       : tc.route == kUptime ? h.HandleSystemUptime(req)
                                             : h.HandleConfig(req);
    ASSERT_EQ(err, nullptr);
    ASSERT_NE(resp, nullptr);
    EXPECT_EQ(resp->Status, tc.status);
    H got;
    // Each header must carry exactly one value before the map is flattened into H. A repeated
    // header would therefore fail here rather than be hidden by taking v[0].
    for (const auto& [k, v] : resp->Headers.map()) {
      ASSERT_EQ(v.size(), 1u) << k;
      got[k] = v[0];
    }
    EXPECT_EQ(got, tc.headers);
    EXPECT_EQ(resp->TransactionID, "req-7");
    EXPECT_EQ(resp->Body != nullptr, tc.body);
    // The configuration case has no collection, so its success body is checked elsewhere, not
    // against a marshalled collection.
    if (tc.body && tc.collection) {
      EXPECT_EQ(ReadBody(*resp), rm::MarshalIndent(*tc.collection).first);
    }
  }
}

// The username holds '&', '<' and '>', which marshalJSON leaves as they are. The search checks
// three more blanks of indentation at each level down to the array element. The last two bytes
// check the closing newline after the outer brace.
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

// Without the header, the provider sees "". The response still carries X-Request-Id, with an empty
// value, and its TransactionID is "" rather than the request's "listener-id".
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

  // With both errors cleared, the only failure left is marshalJSON's on the unwritable time. Only
  // that some error comes back is checked, since its text is the marshaller's own.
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
  // recorded is reset for each case, so the count of 1 after the call belongs to this case alone.
  // In the "uptime failed" case the error wins and no response exists, so nothing is attached.
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    provider_->result = tc.collection;
    provider_->err = tc.err;
    provider_->recorded = 0;
    model::Request req = MakeRequest("");
    auto [resp, err] = Make().HandleKvane(req);
    // Still 0 after HandleKvane returns: the handler only attaches the action. Here the test plays
    // the part of whoever writes the response, and calls it once.
    EXPECT_EQ(provider_->recorded, 0);  // not before the response is written
    EXPECT_EQ(resp != nullptr && resp->AfterDelivery, tc.attached);
    if (resp && resp->AfterDelivery) {
      resp->AfterDelivery();
      EXPECT_EQ(provider_->recorded, 1);
    }
  }
}

// Each case merges the parsed update into the parsed stored document and compares whole documents.
// nlohmann::json objects are kept in key order, so the want texts may list keys in any order.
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
    // The temporary from json::parse binds to the rvalue overload, so these cases run the moving
    // copyMapValue. The returned reference must be stored itself.
    json& out = copyMapValue(stored, json::parse(tc.update));
    EXPECT_EQ(&out, &stored) << tc.name;
    EXPECT_EQ(stored, json::parse(tc.want)) << tc.name;
  }
}

// A key naming a configuration member in another letter case used to be
// stored beside the member; the record then decoded whichever spelling sorts
// last (the older lower-case one), so the update was acknowledged and had no
// effect.
TEST(MergeConfigUpdateTest, KnownMembersInAnotherLetterCase) {
  // Map members such as urlSuffix are not record objects. In "destination keys are map keys",
  // mergeIntoRecord finds the urlSuffix member by case, sees an object meeting a stored object,
  // and falls back to copyMapValue. That function matches "KELVANEUPTIME" exactly, so the key
  // lands beside "kelvaneUptime".
  struct Case {
    const char* name;
    const char* stored;
    const char* update;
    const char* want;
  } cases[] = {
      {"into the stored spelling", R"({"logLevel":"INFO","x":1})", R"({"LOGLEVEL":"DEBUG"})",
       R"({"logLevel":"DEBUG","x":1})"},
      {"the stored spelling is kept even when it is not the record's", R"({"LogLevel":"INFO"})",
       R"({"logLevel":"DEBUG"})", R"({"LogLevel":"DEBUG"})"},
      {"absent: the record's spelling", R"({})", R"({"sendsnapshotinseconds":60})",
       R"({"SendSnapshotInSeconds":60})"},
      {"further stored spellings are dropped",
       R"({"LOGLEVEL":"WARN","logLevel":"INFO","LogLevel":"ERROR"})", R"({"loglevel":"DEBUG"})",
       R"({"logLevel":"DEBUG"})"},
      {"nested members of the route paths",
       R"({"pluginPath":{"kvaneCollection":"/k","configuration":"/c"}})",
       R"({"PLUGINPATH":{"KVANECOLLECTION":"/new","KelvaneUptime":"/u"}})",
       R"({"pluginPath":{"kvaneCollection":"/new","configuration":"/c","kelvaneUptime":"/u"}})"},
      {"route paths replacing a stored text", R"({"pluginpath":"x"})",
       R"({"PluginPath":{"Configuration":"/c"}})", R"({"pluginpath":{"configuration":"/c"}})"},
      {"a member replaced by null", R"({"urlSuffix":{"a":"/a"}})", R"({"URLSUFFIX":null})",
       R"({"urlSuffix":null})"},
      {"destination keys are map keys: matched exactly", R"({"urlSuffix":{"kelvaneUptime":"/u"}})",
       R"({"UrlSuffix":{"KELVANEUPTIME":"/v"}})",
       R"({"urlSuffix":{"kelvaneUptime":"/u","KELVANEUPTIME":"/v"}})"},
      {"unknown keys keep their own spelling", R"({"extra":{"a":1}})",
       R"({"EXTRA":{"b":2},"extra":{"c":3}})", R"({"EXTRA":{"b":2},"extra":{"a":1,"c":3}})"},
      {"two spellings in one update: the last in key order wins", R"({"logLevel":"INFO"})",
       R"({"LOGLEVEL":"DEBUG","logLevel":"WARN"})", R"({"logLevel":"WARN"})"},
  };
  // In "further stored spellings are dropped", storedSpelling finds LOGLEVEL, logLevel and
  // LogLevel all naming the same member. It keeps the record's own "logLevel" and erases the other
  // two before the update's value is written.
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    json stored = json::parse(tc.stored);
    json update = json::parse(tc.update);
    // The record decodes from the merged file what it decodes from the update.
    model::KvanePluginConfig fromUpdate;
    // Decoding the update alone checks that the case is a valid update, and gives the values the
    // merged file must decode to. Comparing LogLevel and PluginPath.KvaneCollection afterwards
    // shows that the spelling chosen for the merge is the one the decoder reads.
    ASSERT_EQ(common::json::DecodeDocument(&fromUpdate, update), nullptr);
    // In "two spellings in one update", the update's keys iterate in sorted order, and "LOGLEVEL"
    // sorts before "logLevel" because upper-case ASCII comes first. DEBUG is merged into the
    // stored slot first, then WARN overwrites it.
    json& out = mergeConfigUpdate(stored, std::move(update));
    EXPECT_EQ(&out, &stored);
    EXPECT_EQ(stored, json::parse(tc.want));
    model::KvanePluginConfig fromMerged;
    ASSERT_EQ(common::json::DecodeDocument(&fromMerged, stored), nullptr);
    EXPECT_EQ(fromMerged.LogLevel, fromUpdate.LogLevel);
    EXPECT_EQ(fromMerged.PluginPath.KvaneCollection, fromUpdate.PluginPath.KvaneCollection);
  }
}

// Only the members the update names change: urlSuffix.kelvaneCollection and pluginPath survive,
// while list is replaced whole.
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
  // Exactly one read and then one write reach the store, in that order. locked being false
  // afterwards shows the lock was let go when the scoped block in HandleConfig closed.
  EXPECT_EQ(store_->mapCalls, (std::vector<std::string>{"get+lock", "set+lock"}));
  EXPECT_FALSE(store_->locked);
  EXPECT_NE(log_.text().find("INFO   Received config - operation completed\n"), std::string::npos)
      << log_.text();
  // cfg_ is this run's record; the handler writes only the file, so the run's own suffix stays
  // "/broker/up".
  EXPECT_EQ(cfg_.URLSuffix.at("kelvaneUptime"), "/broker/up");  // this run's record stays
}

// A "null" body decodes to null. HandleConfig skips the merge but still writes the stored document
// back, so both calls happen and the file keeps its content.
TEST_F(HandlerTest, ConfigNullBodyAndNullFile) {
  store_->file = json::parse(R"({"a":{"b":1}})");
  model::Request nullBody = MakeRequest("null");
  ASSERT_EQ(Make().HandleConfig(nullBody).second, nullptr);
  EXPECT_EQ(store_->file, json::parse(R"({"a":{"b":1}})"));
  EXPECT_EQ(store_->mapCalls, (std::vector<std::string>{"get+lock", "set+lock"}));

  // HandleConfig turns a null stored value into an empty object before merging, so the update
  // becomes the whole file.
  store_->file = nullptr;  // the store reads a file holding null as {}
  model::Request update = MakeRequest(R"({"x":[true]})");
  ASSERT_EQ(Make().HandleConfig(update).second, nullptr);
  EXPECT_EQ(store_->file, json::parse(R"({"x":[true]})"));
}

// Whole numbers used to pass through double precision: 2^63-1 was stored as
// 2^63, which the next run could not read into the record. They keep their
// exact value now; only a fraction or an exponent makes a double.
TEST_F(HandlerTest, ConfigIntegersStayExact) {
  // 9223372036854775807 is INT64_MAX and 18446744073709551615 is UINT64_MAX. 9007199254740993 is
  // odd and above 2^53, so a double would round it to a neighbour; it checks that the value kept
  // its integer form.
  model::Request req =
      MakeRequest(R"({"SendSnapshotInSeconds":9223372036854775807,"big":9007199254740993,)"
                  R"("min":-9223372036854775808,"umax":18446744073709551615,"ratio":1.5,"exp":1e2,)"
                  R"("nested":{"list":[9007199254740993,-1]}})");
  ASSERT_EQ(Make().HandleConfig(req).second, nullptr);
  const json& f = store_->file;
  ASSERT_TRUE(f["SendSnapshotInSeconds"].is_number_integer());
  EXPECT_EQ(f["SendSnapshotInSeconds"].get<int64_t>(), INT64_MAX);
  ASSERT_TRUE(f["big"].is_number_integer());
  EXPECT_EQ(f["big"].get<int64_t>(), 9007199254740993);
  EXPECT_EQ(f["min"].get<int64_t>(), INT64_MIN);
  // UINT64_MAX does not fit int64, so the decoder keeps it as an unsigned number. "ratio" and
  // "exp" become floats only because of the fraction and the exponent.
  ASSERT_TRUE(f["umax"].is_number_unsigned());
  EXPECT_EQ(f["umax"].get<uint64_t>(), UINT64_MAX);
  EXPECT_TRUE(f["ratio"].is_number_float());
  EXPECT_TRUE(f["exp"].is_number_float());
  EXPECT_EQ(f["nested"]["list"][0].get<int64_t>(), 9007199254740993);
}

TEST_F(HandlerTest, ConfigBodySizeLimit) {
  // A body exactly at the limit is read and decoded (white space makes it up:
  // a member that long could not be stored).
  std::string atLimit = R"({"pad":"x")";
  // The prefix {"pad":"x" is 10 bytes, so 4194304 - 10 - 1 = 4194293 blanks and the closing brace
  // make exactly kMaxConfigBodyBytes. readConfigBody refuses only a size above the cap, so this
  // body is decoded and stored.
  atLimit += std::string(kMaxConfigBodyBytes - atLimit.size() - 1, ' ') + "}";
  ASSERT_EQ(atLimit.size(), kMaxConfigBodyBytes);
  model::Request ok = MakeRequest(atLimit);
  ASSERT_EQ(Make().HandleConfig(ok).second, nullptr);
  EXPECT_EQ(store_->file["pad"], "x");

  store_->file = json::parse(R"({"keep":1})");
  store_->mapCalls.clear();
  // One more blank makes 4194305 bytes. The read that asks for one byte past the cap gets it, and
  // the body is refused before decoding. The store is never called, and the stored file stays
  // {"keep":1}.
  model::Request over = MakeRequest(atLimit + " ");
  auto [resp, err] = Make().HandleConfig(over);
  EXPECT_EQ(resp, nullptr);
  EXPECT_EQ(MessageOf(err), "configuration body refused: larger than the limit of 4194304 bytes");
  EXPECT_EQ(store_->file, json::parse(R"({"keep":1})"));
  EXPECT_TRUE(store_->mapCalls.empty());
}

// Hands out endless bytes and counts them.
class EndlessBody : public common::io::Reader {
 public:
  // Counts every byte handed out, which shows exactly how much readConfigBody pulled before
  // refusing.
  size_t handed = 0;
  model::Error Read(char* buf, size_t size, size_t& got) override {
    std::fill_n(buf, size, ' ');
    got = size;
    handed += size;
    return nullptr;
  }
};

// With a length announced above the cap, nothing is read (wantRead 0). Without one, reads come in
// 64 KiB chunks, each asking at most what brings the total to the cap plus one. 64 chunks of 65536
// reach 4194304, and a last read of 1 byte gives 4194305.
TEST_F(HandlerTest, ConfigBodyBeyondTheLimitIsNotBuffered) {
  struct Case {
    const char* name;
    // announcedLength takes the largest value it can parse. A value past 64 bits, as in the third
    // case, counts as UINT64_MAX, which the message then shows.
    std::vector<std::string> contentLength;  // header values
    const char* transferEncoding;            // or nullptr
    size_t wantRead;
    std::string want;
  } cases[] = {
      {"announced 1 GB: refused before reading",
       {"1073741824"},
       nullptr,
       0,
       "configuration body of 1073741824 bytes refused: the limit is 4194304 bytes"},
      {"announced one byte too many",
       {"4194305"},
       nullptr,
       0,
       "configuration body of 4194305 bytes refused: the limit is 4194304 bytes"},
      {"announced beyond 64 bits",
       {"99999999999999999999999"},
       nullptr,
       0,
       "configuration body of 18446744073709551615 bytes refused: the limit is 4194304 bytes"},
      {"not announced",
       {},
       nullptr,
       kMaxConfigBodyBytes + 1,
       "configuration body refused: larger than the limit of 4194304 bytes"},
      {"chunked: the length header does not count",
       {"1073741824"},
       "chunked",
       kMaxConfigBodyBytes + 1,
       "configuration body refused: larger than the limit of 4194304 bytes"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    store_->mapCalls.clear();
    model::Request req = MakeRequest("");
    auto body = std::make_unique<EndlessBody>();
    EndlessBody* endless = body.get();
    req.Body = std::move(body);
    if (!tc.contentLength.empty()) req.Headers.SetKeyValues("Content-Length", tc.contentLength);
    // Any Transfer-Encoding header makes announcedLength return nullopt, so the 1 GB
    // Content-Length of the chunked case is ignored and the body is read up to the cap.
    if (tc.transferEncoding) req.Headers.SetKeyValue("Transfer-Encoding", tc.transferEncoding);
    auto [resp, err] = Make().HandleConfig(req);
    EXPECT_EQ(resp, nullptr);
    EXPECT_EQ(MessageOf(err), tc.want);
    EXPECT_EQ(endless->handed, tc.wantRead);
    EXPECT_TRUE(store_->mapCalls.empty());
  }
}

TEST_F(HandlerTest, BadConfigBodiesLeaveTheFileAlone) {
  // atLimit nests arrays exactly kMaxConfigDepth deep. Wrapping it in an object for overLimit adds
  // one more level, which the decoder refuses.
  const std::string atLimit = std::string(kMaxConfigDepth, '[') + std::string(kMaxConfigDepth, ']');
  const std::string overLimit = "{\"a\":" + atLimit + "}";
  // A million open brackets is refused by the depth check, not by the end of input, so the parse
  // stops near the cap instead of walking all of them.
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
    store_->mapCalls.clear();
    model::Request req = MakeRequest(tc.body);
    auto [resp, err] = Make().HandleConfig(req);
    EXPECT_EQ(resp, nullptr);
    ASSERT_NE(err, nullptr);
    // rfind with position 0 is a starts-with test; the messages may go on past the prefix.
    EXPECT_EQ(err->Message().rfind(tc.wantPrefix, 0), 0u) << err->Message();
    EXPECT_EQ(store_->file, json::parse(R"({"keep":1})"));
    EXPECT_TRUE(store_->mapCalls.empty());
  }

  // A body that does not parse is quoted only in part: an unterminated 1 MB
  // string used to come back whole in the error.
  const std::string unterminated = "{\"k\":\"" + std::string(1 << 20, 'a');
  // Parses a 1 MiB string that is never closed. The message must stay under 500 bytes while still
  // naming the total length after " ... ".
  const std::string echoed = MessageOf(decodeConfigBody(unterminated).second);
  EXPECT_LT(echoed.size(), 500u) << echoed.substr(0, 500);
  EXPECT_NE(echoed.find(" ... (1048577 bytes in all)"), std::string::npos) << echoed.substr(0, 500);

  // Exactly at the limit is still accepted as far as depth goes (then refused as an array).
  EXPECT_EQ(MessageOf(decodeConfigBody(atLimit).second),
            "cannot unmarshal array into a JSON object");
  // One object level plus kMaxConfigDepth - 1 array levels makes kMaxConfigDepth levels in all,
  // which is accepted as a valid object.
  EXPECT_EQ(decodeConfigBody("{\"a\":" + std::string(kMaxConfigDepth - 1, '[') +
                             std::string(kMaxConfigDepth - 1, ']') + "}")
                .second,
            nullptr);
}

// calls shows how far HandleConfig got. A read error stops before the store is used. A lock
// failure stops before the read. A read failure stops after the get. A write failure stops after
// the set. In every case the file is unchanged, the lock is released and the completion line is
// never logged.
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
                   [](FakeStore& s) { s.mapReadErr = MakeError("JSONFileNotFound"); },
                   common::io::NewStringReader("{}"),
                   "JSONFileNotFound",
                   {"get+lock"}});
  cases.push_back({"write fails",
                   [](FakeStore& s) { s.mapWriteErr = MakeError("JSONFailedToWrite"); },
                   common::io::NewStringReader("{\"b\":2}"),
                   "JSONFailedToWrite",
                   {"get+lock", "set+lock"}});
  for (auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    // A fresh store per case, so a failure set up for one case does not carry into the next.
    store_ = std::make_shared<FakeStore>();
    store_->file = json::parse(R"({"keep":1})");
    tc.setup(*store_);
    model::Request req = MakeRequest("");
    req.Body = std::move(tc.body);
    auto [resp, err] = Make().HandleConfig(req);
    EXPECT_EQ(resp, nullptr);
    EXPECT_EQ(MessageOf(err), tc.want);
    EXPECT_EQ(store_->mapCalls, tc.calls);
    EXPECT_EQ(store_->file, json::parse(R"({"keep":1})"));
    EXPECT_FALSE(store_->locked);
  }
  EXPECT_EQ(log_.text().find("Received config"), std::string::npos);
}

// With configurationUpdates false the route refuses before it reads the body
// or touches the store: no lock, no read, no write.
TEST_F(HandlerTest, ConfigUpdatesTurnedOffTouchNothing) {
  // With the run's record saying off, HandleConfig refuses before readConfigBody. The body is
  // therefore still unread, and no lock was even requested, as the empty lockRuns shows.
  cfg_.ConfigurationUpdates = false;
  store_->file = json::parse(R"({"keep":1})");
  model::Request req = MakeRequest(R"({"keep":2})");
  auto [resp, err] = Make().HandleConfig(req);
  EXPECT_EQ(resp, nullptr);
  EXPECT_EQ(common::exception::CodeOf(err), kErrConfigurationUpdatesOff);
  EXPECT_NE(MessageOf(InnerOf(err)).find("configurationUpdates"), std::string::npos);
  EXPECT_TRUE(store_->mapCalls.empty());
  EXPECT_TRUE(store_->lockRuns.empty());
  EXPECT_EQ(store_->file, json::parse(R"({"keep":1})"));
  std::string unread;
  // Reading the body back whole proves the handler never touched it.
  EXPECT_EQ(common::io::ReadAll(*req.Body, unread), nullptr);
  EXPECT_EQ(unread, R"({"keep":2})");
}

// The lock is taken with the run's bounds; a stop that arrives before the
// write leaves the file as it was, and a written update is Committed.
TEST_F(HandlerTest, ConfigUpdateHonoursTheRunsStop) {
  // The socket pair acts as the run's stop descriptor. Writing a byte into pair[1] makes pair[0]
  // readable, which common::io::StopError reports; the byte here is the signal number the message
  // names.
  int pair[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
  common::io::RunBounds run;
  run.Deadline = common::io::Clock::now() + std::chrono::seconds(5);
  run.StopFd = pair[0];
  // Every call builds a handler carrying run, so each HandleConfig takes the lock with these
  // bounds and checks this descriptor.
  auto handler = [&] { return kvaneHandler(&cfg_, log_.get(), provider_, uptime_, store_, run); };

  store_->file = json::parse(R"({"keep":1})");
  model::Request written = MakeRequest(R"({"keep":2})");
  auto [resp, err] = handler().HandleConfig(written);
  ASSERT_EQ(err, nullptr);
  EXPECT_TRUE(resp->Committed);
  // One lock request per update. Its bounds must be exactly the deadline and stop descriptor the
  // handler was built with.
  ASSERT_EQ(store_->lockRuns.size(), 1u);
  EXPECT_EQ(store_->lockRuns[0].Deadline, run.Deadline);
  EXPECT_EQ(store_->lockRuns[0].StopFd, run.StopFd);

  // The stop arrives while the update holds the lock, after the merge.
  store_->mapCalls.clear();
  const char sig = SIGTERM;
  ASSERT_EQ(::write(pair[1], &sig, 1), 1);
  model::Request stopped = MakeRequest(R"({"keep":3})");
  auto [resp2, err2] = handler().HandleConfig(stopped);
  EXPECT_EQ(resp2, nullptr);
  EXPECT_EQ(MessageOf(err2), "stopped by signal SIGTERM");
  // The read happened and the write did not. The stop check sits between the merge and
  // SetKvanePluginMap, so the file still holds the first update's 2.
  EXPECT_EQ(store_->mapCalls, (std::vector<std::string>{"get+lock"}));
  EXPECT_EQ(store_->file, json::parse(R"({"keep":2})"));
  ::close(pair[0]);
  ::close(pair[1]);
}

// The configuration route over the real store in a scratch directory.
class ConfigFileTest : public HandlerTest {
 protected:
  // mkdtemp creates a unique directory. The real data layer is pointed at one file inside it.
  // cache_ is a member because the service keeps its address for as long as realStore_ lives.
  void SetUp() override {
    char tmpl[] = "/tmp/kelvane-handler-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    path_ = dir_ + "/kelvane_agent_plugin_cfg.json";
    realStore_ = config::NewCfgService(
        config::NewCfgDal(std::make_shared<config::testing::PathDeps>(path_)), &cache_);
  }
  // Removes the scratch directory with everything in it, including any lock file the store left.
  void TearDown() override { std::filesystem::remove_all(dir_); }

  kvaneHandler MakeReal() {
    return kvaneHandler(&cfg_, log_.get(), provider_, uptime_, realStore_);
  }
  // Writes the exact bytes given, so that a refused update can be checked against them byte for
  // byte by File.
  void Put(const std::string& text) { std::ofstream(path_, std::ios::binary) << text; }
  std::string File() const {
    std::ifstream in(path_, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }

  std::string dir_, path_;
  config::ConfigCache cache_;
  std::shared_ptr<config::CfgService> realStore_;
};

// A JSON list of n group names.
std::string NameList(size_t n) {
  std::string out = "[";
  for (size_t i = 0; i < n; ++i) out += (i ? ",\"g" : "\"g") + std::to_string(i) + "\"";
  return out + "]";
}

// Each update as the route answers it and the file it leaves. A refused update
// (the listener answers it with 500) leaves the file byte for byte.
TEST_F(ConfigFileTest, UpdatesTheRecordCannotReadAreRefused) {
  struct Case {
    const char* name;
    std::string stored;
    std::string body;
    std::string wantErr;   // "" for success
    std::string wantFile;  // JSON of the file afterwards on success
  } cases[] = {
      {"valid members of every kind", R"({"logLevel":"INFO"})",
       R"({"adminGroups":["wheel","adm"],"bootTimeFromKernel":true,"skipStaleSessions":false,
           "CommandTimeoutInSeconds":3,"pluginPath":{"configuration":"/c"},
           "urlSuffix":{"kelvaneUptime":"/u"},"logLevel":"DEBUG"})",
       "",
       R"({"adminGroups":["wheel","adm"],"bootTimeFromKernel":true,"skipStaleSessions":false,
           "CommandTimeoutInSeconds":3,"pluginPath":{"configuration":"/c"},
           "urlSuffix":{"kelvaneUptime":"/u"},"logLevel":"DEBUG"})"},
      {"route paths as a text", R"({"pluginPath":{"configuration":"/c"}})", R"({"pluginPath":"x"})",
       "json: cannot unmarshal string into field pluginPath of type object", ""},
      {"fraction for a whole number", "{}", R"({"MaxLogFileSizeInMB":1.5})",
       "json: cannot unmarshal number 1.5 into field MaxLogFileSizeInMB of type int64", ""},
      {"2^64 for a whole number", "{}", R"({"SendSnapshotInSeconds":18446744073709551616})",
       "json: cannot unmarshal number 18446744073709551616 into field SendSnapshotInSeconds of "
       "type int64",
       ""},
      {"2^63 for a signed whole number", "{}", R"({"RequestTimeoutInSeconds":9223372036854775808})",
       "json: cannot unmarshal number 9223372036854775808 into field RequestTimeoutInSeconds of "
       "type int64",
       ""},
      {"group list as a text", "{}", R"({"adminGroups":"wheel"})",
       "json: cannot unmarshal string into field adminGroups of type []string", ""},
      {"group list holding a number", "{}", R"({"adminGroups":["wheel",7]})",
       "json: cannot unmarshal number 7 into field adminGroups[1] of type string", ""},
      {"flag as a number", "{}", R"({"bootTimeFromKernel":1})",
       "json: cannot unmarshal number 1 into field bootTimeFromKernel of type bool", ""},
      {"nested path as a number", R"({"pluginPath":{"kvaneCollection":"/k"}})",
       R"({"pluginPath":{"configuration":5}})",
       "json: cannot unmarshal number 5 into field pluginPath.configuration of type string", ""},
      {"destination as a number", "{}", R"({"urlSuffix":{"kelvaneUptime":1}})",
       "json: cannot unmarshal number 1 into field urlSuffix.kelvaneUptime of type string", ""},
      {"key in another letter case", "{}", R"({"sendsnapshotinseconds":"60"})",
       "json: cannot unmarshal string into field SendSnapshotInSeconds of type int64", ""},
      {"nested unknown members merge", R"({"extra":{"a":{"b":1},"keep":true}})",
       R"({"extra":{"a":{"c":[1,{"d":null}]}},"z":18446744073709551615})", "",
       R"({"extra":{"a":{"b":1,"c":[1,{"d":null}]},"keep":true},"z":18446744073709551615})"},
      {"unknown object replaced by a text", R"({"extra":{"a":1}})", R"({"extra":"flat"})", "",
       R"({"extra":"flat"})"},
      {"stored type error elsewhere does not block",
       R"({"MaxLogFileSizeInMB":"ten","pluginPath":{"kvaneCollection":5},"SendSnapshotInSeconds":1})",
       R"({"SendSnapshotInSeconds":60,"pluginPath":{"kelvaneUptime":"/u"}})", "",
       R"({"MaxLogFileSizeInMB":"ten","pluginPath":{"kvaneCollection":5,"kelvaneUptime":"/u"},
           "SendSnapshotInSeconds":60})"},
      {"an update mends a stored type error", R"({"MaxLogFileSizeInMB":"ten"})",
       R"({"MaxLogFileSizeInMB":10})", "", R"({"MaxLogFileSizeInMB":10})"},
      {"null members are readable", R"({"urlSuffix":{"a":"/a"},"adminGroups":["x"]})",
       R"({"urlSuffix":null,"adminGroups":null})", "", R"({"urlSuffix":null,"adminGroups":null})"},
      {"command deadline above its bound", "{}", R"({"CommandTimeoutInSeconds":301})",
       "json: number 301 of field CommandTimeoutInSeconds is above its limit of 300", ""},
      {"request deadline of int64 max", "{}", R"({"RequestTimeoutInSeconds":9223372036854775807})",
       "json: number 9223372036854775807 of field RequestTimeoutInSeconds is above its limit of "
       "300",
       ""},
      {"deadlines at their bound", "{}",
       R"({"CommandTimeoutInSeconds":300,"requesttimeoutinseconds":300})", "",
       R"({"CommandTimeoutInSeconds":300,"RequestTimeoutInSeconds":300})"},
      {"a member in another letter case", R"({"logLevel":"INFO"})", R"({"LOGLEVEL":"DEBUG"})", "",
       R"({"logLevel":"DEBUG"})"},
      {"level as a number", R"({"logLevel":"INFO"})", R"({"logLevel":5})",
       "json: cannot unmarshal number 5 into field logLevel of type string", ""},
      {"level as an object", "{}", R"({"logLevel":{"name":"DEBUG"}})",
       "json: cannot unmarshal object into field logLevel of type string", ""},
      {"level as a flag", "{}", R"({"loglevel":true})",
       "json: cannot unmarshal bool into field logLevel of type string", ""},
      {"unknown level name is a text still", "{}", R"({"logLevel":"verbose"})", "",
       R"({"logLevel":"verbose"})"},
      {"updates switch as a text", "{}", R"({"configurationUpdates":"no"})",
       "json: cannot unmarshal string into field configurationUpdates of type bool", ""},
      {"updates switch as null", "{}", R"({"configurationUpdates":null})",
       "json: cannot unmarshal null into field configurationUpdates of type bool", ""},
      // The route may turn itself off, never on.
      {"updates switched on", "{}", R"({"configurationUpdates":true})",
       "configuration update refused: configurationUpdates may be set to false through this "
       "route, never to true; only a change by hand turns updates on",
       ""},
      {"updates switched on in another letter case", R"({"configurationUpdates":true})",
       R"({"CONFIGURATIONUPDATES":true})",
       "configuration update refused: configurationUpdates may be set to false through this "
       "route, never to true; only a change by hand turns updates on",
       ""},
      {"updates switched off", R"({"logLevel":"INFO"})", R"({"ConfigurationUpdates":false})", "",
       R"({"logLevel":"INFO","configurationUpdates":false})"},
      {"group list above its count cap", "{}", R"({"adminGroups":)" + NameList(257) + "}",
       "json: list adminGroups of 257 strings is above its limit of 256 strings", ""},
      {"group list above its byte cap", "{}",
       R"({"adminGroups":[")" + std::string(40000, 'a') + R"(",")" + std::string(30000, 'b') +
           R"("]})",
       "json: list adminGroups of 70000 bytes is above its limit of 65536 bytes", ""},
      {"group list at its count cap", "{}", R"({"adminGroups":)" + NameList(256) + "}", "",
       R"({"adminGroups":)" + NameList(256) + "}"},
      {"allowed host names", "{}", R"({"allowedHostNames":["monitor.example"]})", "",
       R"({"allowedHostNames":["monitor.example"]})"},
  };
  // Stored members in another letter case keep their spelling, and absent ones take the record's
  // own. For example, requesttimeoutinseconds is written as RequestTimeoutInSeconds, and
  // ConfigurationUpdates as configurationUpdates.
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    Put(tc.stored);
    model::Request req = MakeRequest(tc.body);
    auto [resp, err] = MakeReal().HandleConfig(req);
    if (!tc.wantErr.empty()) {
      EXPECT_EQ(resp, nullptr);
      EXPECT_EQ(MessageOf(err), tc.wantErr);
      EXPECT_EQ(File(), tc.stored);
      continue;
    }
    ASSERT_EQ(err, nullptr) << MessageOf(err);
    EXPECT_EQ(resp->Status, 200);
    EXPECT_EQ(json::parse(File()), json::parse(tc.wantFile));
    // What the route accepted, the record reads back without a new error.
    model::KvanePluginConfig record;
    // The read-back check runs only where the stored text decodes by itself. Files holding their
    // own type errors, such as "ten", would still fail on those members, which the update did not
    // touch.
    const bool storedClean = common::json::FactoryJSONImpl().GetDeserializerJSON()->ReadString(
                                 &record, tc.stored) == nullptr;
    if (storedClean) {
      EXPECT_EQ(common::json::FactoryJSONImpl().GetDeserializerJSON()->ReadFile(&record, path_),
                nullptr);
    }
  }
}

// The stored file's switch is read again under the lock, right before the
// write: an operator who turned updates off after this run started (the
// run's configuration still says on) wins, whatever form the off takes, and
// the file is left byte for byte.
TEST_F(ConfigFileTest, StoredSwitchIsReadAgainUnderTheLock) {
  // cfg_ says on, so the first check passes, and only UpdatesOn under the lock decides. Any
  // matched spelling that is not JSON true turns updates off, including one off among two. A file
  // with no switch counts as on.
  struct Case {
    const char* name;
    std::string stored;
    bool refused;
  } cases[] = {
      {"false", R"({"configurationUpdates":false})", true},
      {"the text false", R"({"configurationUpdates":"false"})", true},
      {"0", R"({"configurationUpdates":0})", true},
      {"null", R"({"configurationUpdates":null})", true},
      {"another letter case", R"({"CONFIGURATIONUPDATES":false})", true},
      {"one spelling of two off", R"({"configurationUpdates":true,"ConfigurationUpdates":false})",
       true},
      {"true", R"({"configurationUpdates":true})", false},
      {"absent", R"({"logLevel":"INFO"})", false},
  };
  cfg_.ConfigurationUpdates = true;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Put(c.stored);
    model::Request req = MakeRequest(R"({"SendSnapshotInSeconds":60})");
    auto [resp, err] = MakeReal().HandleConfig(req);
    if (c.refused) {
      EXPECT_EQ(resp, nullptr);
      EXPECT_EQ(common::exception::CodeOf(err), kErrConfigurationUpdatesOff);
      // The coded refusal maps to 403 through the listener's StatusOfHandlerError, and the file
      // keeps its exact bytes.
      EXPECT_EQ(StatusOfHandlerError(err), 403);
      EXPECT_EQ(File(), c.stored);
    } else {
      ASSERT_EQ(err, nullptr) << MessageOf(err);
      EXPECT_EQ(json::parse(File())["SendSnapshotInSeconds"], 60);
    }
  }
}

// A configuration file the process may not write is never replaced, even in
// a directory it may write: the update fails naming the file and the reason,
// and no temporary file is left. Run as an unprivileged user, since root may
// write any file.
TEST_F(ConfigFileTest, ReadOnlyConfigurationIsNotReplaced) {
  // When run as root, the file stays 0644 and the child drops to another user, for whom it is not
  // writable. Otherwise the owner's own file is made 0444. The directory is opened to everyone, so
  // the refusal can only come from the file's own mode.
  Put(R"({"keep":1})");
  // root's 0644 file for another user; the owner's own 0444 file otherwise.
  ASSERT_EQ(::chmod(path_.c_str(), ::geteuid() == 0 ? 0644 : 0444), 0);
  ASSERT_EQ(::chmod(dir_.c_str(), 0777), 0);
  // The child reports through its exit code, since gtest failures in a forked process do not reach
  // the parent. _exit ends it without running the parent's exit handlers.
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // The group is changed first, because after setuid drops root the process could no longer
    // change it.
    if (::geteuid() == 0 && (::setgid(65534) != 0 || ::setuid(65534) != 0)) ::_exit(2);
    model::Request req = MakeRequest(R"({"keep":2})");
    auto [resp, err] = MakeReal().HandleConfig(req);
    if (resp || common::exception::CodeOf(err) != config::kErrKelvanePluginConfigReadOnly)
      ::_exit(1);
    const std::string msg = MessageOf(InnerOf(err));
    const bool named =
        msg.find(path_) != std::string::npos && msg.find("Permission denied") != std::string::npos;
    ::_exit(named ? 0 : 3);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  // The parent checks that the file's bytes are unchanged. The listing then allows only the file
  // and its lock file, so no temporary file is left behind.
  EXPECT_EQ(WEXITSTATUS(status), 0) << "1: written or other error, 2: no other user, 3: message";
  EXPECT_EQ(File(), R"({"keep":1})");
  for (const auto& entry : std::filesystem::directory_iterator(dir_)) {
    const std::string name = entry.path().filename();
    EXPECT_TRUE(name == "kelvane_agent_plugin_cfg.json" ||
                name == "kelvane_agent_plugin_cfg.json.lock")
        << name;
  }
}

// The written layout indents every level by three more blanks, so a small
// deep body makes a large file: an update whose file would pass the limit is
// refused and the file left as it was, whether the body alone shows it (it is
// then refused while it is parsed) or only the merge with the stored members
// does (the writing stops at the limit). One that fits is stored.
TEST_F(ConfigFileTest, UpdatesWhoseFileWouldPassTheLimitAreRefused) {
  // 63 levels below the body's object: every element of the innermost array
  // is written on a line of its own, indented by 189 blanks.
  auto deep = [](size_t elements) {
    // Each zero is written on a line of about 190 bytes. 32768 of them make roughly 6.2 MB, well
    // past 4194304, from a body of about 64 KB. 1000 of them make about 190 KB, which fits.
    std::string zeros;
    for (size_t i = 0; i < elements; ++i) zeros += i ? ",0" : "0";
    return "{\"deep\":" + std::string(kMaxConfigDepth - 1, '[') + zeros +
           std::string(kMaxConfigDepth - 1, ']') + "}";
  };
  // One member whose string value has the given length. The stored and update pads of 3 << 20
  // (3145728) and 2 << 20 (2097152) each fit alone, but together make 5242880 bytes. The merged
  // file is refused only at the write, which HandleConfig reports as configFileTooLarge.
  auto pad = [](const char* key, size_t bytes) {
    return std::string("{\"") + key + "\":\"" + std::string(bytes, 'p') + "\"}";
  };
  const std::string small = R"({"logLevel":"INFO"})";
  struct Case {
    const char* name;
    std::string stored;
    std::string body;
    bool refused;
  } cases[] = {
      {"deep, 64 KB of body", small, deep(32 * 1024), true},
      {"one member, just over", small, pad("pad", common::json::kMaxFileBytes - 12), true},
      {"stored and update together", pad("old", 3 << 20), pad("new", 2 << 20), true},
      {"deep, small enough", small, deep(1000), false},
      {"one member, just at the limit", small, pad("pad", common::json::kMaxFileBytes - 60), false},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    Put(tc.stored);
    model::Request req = MakeRequest(tc.body);
    auto [resp, err] = MakeReal().HandleConfig(req);
    if (tc.refused) {
      EXPECT_EQ(resp, nullptr);
      EXPECT_EQ(MessageOf(err),
                "configuration update refused: the configuration file would be larger than the "
                "limit of 4194304 bytes");
      EXPECT_EQ(File(), tc.stored);
    } else {
      ASSERT_EQ(err, nullptr) << MessageOf(err);
      // An accepted update leaves a file within kMaxFileBytes that still holds the stored logLevel
      // beside the update's member.
      EXPECT_LE(File().size(), common::json::kMaxFileBytes);
      EXPECT_NE(File().find("\"logLevel\""), std::string::npos);
    }
  }
}

TEST_F(ConfigFileTest, WholeNumbersExactInTheWrittenFile) {
  Put(R"({"SendSnapshotInSeconds":1})");
  model::Request req = MakeRequest(
      R"({"SendSnapshotInSeconds":9223372036854775807,"CommandTimeoutInSeconds":-9223372036854775808,)"
      R"("big":9007199254740993,"umax":18446744073709551615,"ratio":0.1})");
  ASSERT_EQ(MakeReal().HandleConfig(req).second, nullptr);
  // The expected text shows the written layout: keys in sorted order, three blanks of indentation,
  // whole numbers at their exact value, 0.1 as written, and a closing newline.
  EXPECT_EQ(File(),
            "{\n"
            "   \"CommandTimeoutInSeconds\": -9223372036854775808,\n"
            "   \"SendSnapshotInSeconds\": 9223372036854775807,\n"
            "   \"big\": 9007199254740993,\n"
            "   \"ratio\": 0.1,\n"
            "   \"umax\": 18446744073709551615\n"
            "}\n");
  model::KvanePluginConfig record;
  ASSERT_EQ(common::json::FactoryJSONImpl().GetDeserializerJSON()->ReadFile(&record, path_),
            nullptr);
  // The record reads both extremes back exactly. INT64_MIN passes the deadline's upper bound of
  // 300, since it lies below it.
  EXPECT_EQ(record.SendSnapshotInSeconds, INT64_MAX);
  EXPECT_EQ(record.CommandTimeoutInSeconds, INT64_MIN);

  // A second update through the file keeps them.
  model::Request again = MakeRequest(R"({"other":1})");
  // A second update reads the file, merges and rewrites it, so this checks that the exact values
  // survive a full read and write cycle.
  ASSERT_EQ(MakeReal().HandleConfig(again).second, nullptr);
  EXPECT_NE(File().find("\"big\": 9007199254740993,"), std::string::npos) << File();
  EXPECT_NE(File().find("\"SendSnapshotInSeconds\": 9223372036854775807,"), std::string::npos);
}

}  // namespace
}  // namespace msgl
