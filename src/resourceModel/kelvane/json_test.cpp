#include "resourceModel/kelvane/json.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "common/json/encode.h"

#include "model/context.h"

namespace resourceModel::kelvane {
namespace {

using common::runtime::util::FromUnix;
using common::runtime::util::Sprintf;

// 2024-03-05T09:12:44Z
constexpr int64_t kT = 1709629964;

KelvaneCollection Minimal() {
  KelvaneCollection c;
  c.CreateTimeUTC = FromUnix(kT);
  c.CreatedBy = kCreatedBy;
  c.Name = kName;
  c.Type = kTypeCollection;
  return c;
}

KelvaneCollection Full() {
  KelvaneCollection c = Minimal();
  c.EndpointID = "e";
  c.PartnerID = "p";
  c.ClientID = "c";
  c.SiteID = "s";
  c.StartupStatus = std::make_shared<StartupStatus>(StartupStatus{FromUnix(kT - 3600)});
  c.LastLoggedOnUser = std::make_shared<LastLoggedOnUser>();
  c.LastLoggedOnUser->Username = "a<b>&c";
  c.LastLoggedOnUser->LogonTime = FromUnix(kT - 60, 500000000);
  c.LastLoggedOnUser->Status = "Active";
  c.LastLoggedOnUser->IsAdmin = true;
  LoggedOnUser u;
  u.Username = "a<b>&c";
  u.SessionID = "7";
  u.SessionName = "pts/0";
  u.Status = "Active";
  u.Client = "10.0.0.1";
  u.IsAdmin = true;
  u.LogonTime = FromUnix(kT - 60, 500000000);
  c.LoggedOnUsers = {u};
  c.Uptime = std::make_shared<Uptime>(Uptime{3600});
  return c;
}

TEST(RecordsJsonTest, FullCollectionIndentedInFieldOrderWithoutHtmlEscapes) {
  auto [text, err] = MarshalIndent(Full());
  ASSERT_EQ(err, nullptr);
  EXPECT_EQ(text,
            "{\n"
            "   \"createTimeUTC\": \"2024-03-05T09:12:44Z\",\n"
            "   \"createdBy\": \"/agent/plugin/kelvane\",\n"
            "   \"name\": \"kelvane\",\n"
            "   \"type\": \"kelvaneCollection\",\n"
            "   \"endpointID\": \"e\",\n"
            "   \"partnerID\": \"p\",\n"
            "   \"clientID\": \"c\",\n"
            "   \"siteID\": \"s\",\n"
            "   \"startupStatus\": {\n"
            "      \"lastBootUpTimeUTC\": \"2024-03-05T08:12:44Z\"\n"
            "   },\n"
            "   \"lastLoggedOnUser\": {\n"
            "      \"username\": \"a<b>&c\",\n"
            "      \"logonTime\": \"2024-03-05T09:11:44.5Z\",\n"
            "      \"status\": \"Active\",\n"
            "      \"isAdmin\": true\n"
            "   },\n"
            "   \"loggedOnUsers\": [\n"
            "      {\n"
            "         \"username\": \"a<b>&c\",\n"
            "         \"sessionID\": \"7\",\n"
            "         \"sessionName\": \"pts/0\",\n"
            "         \"status\": \"Active\",\n"
            "         \"client\": \"10.0.0.1\",\n"
            "         \"isAdmin\": true,\n"
            "         \"logonTime\": \"2024-03-05T09:11:44.5Z\"\n"
            "      }\n"
            "   ],\n"
            "   \"uptime\": {\n"
            "      \"systemUptime\": 3600\n"
            "   }\n"
            "}\n");
}

TEST(RecordsJsonTest, CompactFormEscapesHtmlAndHasNoWhiteSpace) {
  KelvaneCollection c;
  c.LastLoggedOnUser = std::make_shared<LastLoggedOnUser>();
  c.LastLoggedOnUser->Username = "a<b>&c d";
  auto [text, err] = MarshalCompact(&c);
  ASSERT_EQ(err, nullptr);
  EXPECT_EQ(text, R"({"lastLoggedOnUser":{"username":"a\u003cb\u003e\u0026c d","isAdmin":false}})");

  KelvaneCollection empty;
  EXPECT_EQ(MarshalCompact(&empty).first, "{}");
  EXPECT_EQ(MarshalCompact(nullptr).first, "null");
}

TEST(RecordsJsonTest, OmissionRules) {
  KelvaneCollection nameOnly;
  nameOnly.LoggedOnUsers.resize(1);
  nameOnly.LoggedOnUsers[0].Username = "bob";
  KelvaneCollection zeroUptime;
  zeroUptime.Uptime = std::make_shared<Uptime>();
  KelvaneCollection bootWithoutInstant;
  bootWithoutInstant.StartupStatus = std::make_shared<StartupStatus>();
  KelvaneCollection withDefaultTime;
  withDefaultTime.LastLoggedOnUser = std::make_shared<LastLoggedOnUser>();
  withDefaultTime.LastLoggedOnUser->Username = "root";
  withDefaultTime.LastLoggedOnUser->LogonTime = model::DefaultLogonTime();
  struct Case {
    const char* name;
    KelvaneCollection c;
    std::string want;
  } cases[] = {
      {"nothing collected", Minimal(),
       R"({"createTimeUTC":"2024-03-05T09:12:44Z","createdBy":"/agent/plugin/kelvane","name":"kelvane","type":"kelvaneCollection"})"},
      {"user with only a name", nameOnly,
       R"({"loggedOnUsers":[{"username":"bob","isAdmin":false}]})"},
      {"zero uptime is written", zeroUptime, R"({"uptime":{"systemUptime":0}})"},
      {"default logon time is written", withDefaultTime,
       R"({"lastLoggedOnUser":{"username":"root","logonTime":"0001-01-01T00:00:00Z","isAdmin":false}})"},
      {"boot record without an instant", bootWithoutInstant, R"({"startupStatus":{}})"},
  };
  for (const auto& c : cases) {
    auto [text, err] = MarshalCompact(&c.c);
    EXPECT_EQ(err, nullptr) << c.name;
    EXPECT_EQ(text, c.want) << c.name;
  }
}

TEST(RecordsJsonTest, InstantFractions) {
  struct Case {
    int32_t nsec;
    const char* want;
  } cases[] = {
      {0, "2024-03-05T09:12:44Z"},
      {500000000, "2024-03-05T09:12:44.5Z"},
      {123456789, "2024-03-05T09:12:44.123456789Z"},
      {120000, "2024-03-05T09:12:44.00012Z"},
  };
  for (const auto& c : cases) {
    KelvaneCollection coll;
    coll.CreateTimeUTC = FromUnix(kT, c.nsec);
    EXPECT_EQ(MarshalCompact(&coll).first, std::string(R"({"createTimeUTC":")") + c.want + "\"}");
  }
}

TEST(RecordsJsonTest, YearBeyondFourDigitsFailsBothLayouts) {
  KelvaneCollection c;
  c.LoggedOnUsers.resize(1);
  c.LoggedOnUsers[0].LogonTime = FromUnix(253402300800);  // 10000-01-01T00:00:00Z
  auto [compact, cerr] = MarshalCompact(&c);
  ASSERT_NE(cerr, nullptr);
  EXPECT_EQ(cerr->Message(), "Time.MarshalJSON: year outside of range [0,9999]");
  EXPECT_EQ(compact, "");
  EXPECT_NE(MarshalIndent(c).second, nullptr);

  c.LoggedOnUsers[0].LogonTime = FromUnix(253402300799);  // last second of year 9999
  EXPECT_EQ(MarshalCompact(&c).second, nullptr);
}

// The texts are written straight from the records in pieces; they must be
// what the general encoder writes for the same document, byte for byte,
// across many pieces: stored digests and the agent's parsers depend on it.
TEST(RecordsJsonTest, StreamedTextsAreTheEncodersLayout) {
  KelvaneCollection c = Full();
  for (int i = 0; i < 3000; ++i) {
    LoggedOnUser& u = c.LoggedOnUsers.emplace_back();
    u.Username = "user" + std::to_string(i) + "<&>";
    u.SessionID = std::to_string(i);
    u.Client = "10.0." + std::to_string(i % 250) + ".1 \"q\" \t\u00e9\u2028";
    u.IsAdmin = i % 2 == 0;
    u.LogonTime = FromUnix(kT + i, i * 1000);
  }
  auto [compact, cerr] = MarshalCompact(&c);
  ASSERT_EQ(cerr, nullptr);
  auto [indented, ierr] = MarshalIndent(c);
  ASSERT_EQ(ierr, nullptr);
  ASSERT_GT(compact.size(), 100000u);
  const auto doc = nlohmann::ordered_json::parse(compact);
  EXPECT_EQ(compact, common::json::Dump(doc, 0, true));
  EXPECT_EQ(indented, common::json::Dump(doc, 3, false) + "\n");

  size_t pieces = 0;
  std::string streamed;
  ASSERT_EQ(StreamCompact(&c,
                          [&](std::string_view piece) {
                            ++pieces;
                            streamed += piece;
                          }),
            nullptr);
  EXPECT_EQ(streamed, compact);
  EXPECT_GT(pieces, 5u);
}

TEST(RecordsJsonTest, TextForm) {
  KelvaneCollection c = Full();
  c.EndpointID = c.PartnerID = c.ClientID = c.SiteID = "";
  c.LoggedOnUsers.emplace_back().Username = "x";
  CollectionText text(&c);
  EXPECT_EQ(Sprintf("%+v", {text}),
            "&{CreateTimeUTC:2024-03-05T09:12:44Z CreatedBy:/agent/plugin/kelvane Name:kelvane "
            "Type:kelvaneCollection EndpointID: PartnerID: ClientID: SiteID: "
            "StartupStatus:&{LastBootUpTimeUTC:2024-03-05T08:12:44Z} "
            "LastLoggedOnUser:&{Username:a<b>&c LogonTime:2024-03-05T09:11:44.5Z Status:Active "
            "IsAdmin:true} "
            "LoggedOnUsers:[{Username:a<b>&c SessionID:7 SessionName:pts/0 Status:Active "
            "Client:10.0.0.1 IsAdmin:true LogonTime:2024-03-05T09:11:44.5Z} {Username:x "
            "SessionID: SessionName: Status: Client: IsAdmin:false LogonTime:<nil>}] "
            "Uptime:&{SystemUptime:3600}}");

  KelvaneCollection bare;
  EXPECT_EQ(Sprintf("%v", {CollectionText(&bare)}), "&{<nil>        <nil> <nil> [] <nil>}");
  EXPECT_EQ(Sprintf("data : %+v", {CollectionText(nullptr)}), "data : <nil>");
}

}  // namespace
}  // namespace resourceModel::kelvane
