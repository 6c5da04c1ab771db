/*
 * Checks how a context and a transaction ID become a record's Resource, that structureLogData
 * carries only message and data, and that GetData gives no identity for a null or empty context.
 */
#include "common/runtime/logger/json_format.h"

#include <gtest/gtest.h>

namespace common::runtime::logger {
namespace {

// Each identity field gets a distinct short value, so a serialised Resource shows which context
// field landed where.
contextutil::contextData Full() {
  contextutil::contextData d;
  d.PartnerID = "p";
  d.UserID = "u";
  d.CompanyID = "co";
  d.SiteID = "s";
  d.EndpointID = "ep";
  d.AgentID = "ag";
  d.ClientID = "c";
  d.TransactionID = "T";
  d.RequestID = "R";
  return d;
}

// Serialises through MarshalJSON. The cases show that empty fields are left out, so a Resource
// with nothing set prints {}.
std::string Serialised(const Resource& r) {
  std::string out;
  r.MarshalJSON(out);
  return out;
}

TEST(JsonFormatTest, ResourceComesFromTheContextOrTheTransaction) {
  contextutil::Context full = contextutil::Context::WithData(Full());
  contextutil::contextData no_txn_data = Full();
  no_txn_data.TransactionID.clear();
  contextutil::Context no_txn = contextutil::Context::WithData(no_txn_data);
  contextutil::Context empty;
  struct Case {
    const char* name;
    const contextutil::Context* ctx;
    const char* txn;
    const char* want;
  } cases[] = {
      {"no context", nullptr, "kelvane-plugin", R"({"CorrelationID":"kelvane-plugin"})"},
      {"no context, no transaction", nullptr, "", "{}"},
      {"full identity", &full, "ignored",
       R"({"ClientID":"c","PartnerID":"p","CorrelationID":"T","RequestID":"R","UserID":"u",)"
       R"("CompanyID":"co","SiteID":"s","AgentID":"ag","EndpointID":"ep"})"},
      {"transaction stands in", &no_txn, "txn",
       R"({"ClientID":"c","PartnerID":"p","CorrelationID":"txn","RequestID":"R","UserID":"u",)"
       R"("CompanyID":"co","SiteID":"s","AgentID":"ag","EndpointID":"ep"})"},
      {"context without identity", &empty, "txn", R"({"CorrelationID":"txn"})"},
      {"context without identity or transaction", &empty, "", "{}"},
  };
  // With full, txn is ignored because TransactionID T is set. With no_txn, txn stands in as
  // CorrelationID. An empty context behaves like no context.
  for (const auto& c : cases) {
    EXPECT_EQ(Serialised(getResourceFromContext(c.ctx, c.txn)), c.want) << c.name;
  }
}

TEST(JsonFormatTest, StructuredDataHoldsMessageAndData) {
  LogContent plain = structureLogData("msg", nullptr, nullptr, "t");
  EXPECT_EQ(plain.Event.Message, "msg");
  EXPECT_TRUE(plain.Event.Data.empty());
  EXPECT_EQ(plain.Resource.CorrelationID, "t");
  // LogLevel stays empty because only jsonFormat fills it.
  EXPECT_TRUE(plain.Event.LogLevel.empty());

  std::map<std::string, std::shared_ptr<const LogValue>> data{{"k", IntValue(1)}};
  LogContent with = structureLogData("msg", &data, nullptr, "");
  ASSERT_EQ(with.Event.Data.size(), 1u);
  // Comparing the shared_ptr values checks that the copied map points at the same LogValue object,
  // not an equal copy.
  EXPECT_EQ(with.Event.Data.at("k"), data.at("k"));
}

TEST(ContextTest, GetDataIsEmptyWithoutAnIdentity) {
  contextutil::Context empty;
  for (const contextutil::Context* ctx : {static_cast<const contextutil::Context*>(nullptr),
                                          static_cast<const contextutil::Context*>(&empty)}) {
    contextutil::contextData d = contextutil::GetData(ctx);
    EXPECT_TRUE(d.TransactionID.empty() && d.RequestID.empty() && d.UserID.empty());
  }
  contextutil::Context full = contextutil::Context::WithData(Full());
  EXPECT_EQ(contextutil::GetData(&full).RequestID, "R");
}

}  // namespace
}  // namespace common::runtime::logger
