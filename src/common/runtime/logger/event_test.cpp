/*
 * Checks the record types' output forms against exact strings: the object form written through
 * ObjectEncoder, the serialised form from MarshalJSON, and the plus and plain text forms from
 * FormatTo. Each test builds a record, fills some members and compares byte for byte, so key
 * names, key order, the leaving out of empty members and HTML escaping are all pinned down. A
 * point type whose object form differs from its serialised form shows which form each path picks.
 */
#include "common/runtime/logger/event.h"

#include <cmath>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace common::runtime::logger {
namespace {

// The encoder writes only comma-separated members, so the outer braces are added here; e.g. a Host
// named h becomes {"HostName":"h"}.
template <class T>
std::string ObjectForm(const T& record) {
  std::string out = "{";
  ObjectEncoder enc(out);
  record.MarshalLogObject(enc);
  out += '}';
  return out;
}

// A value with an object form of its own.
class Point : public LogValue, public LogObject {
 public:
  Point(int x, int y) : x_(x), y_(y) {}
  // Serialises as an array such as [1,2], unlike its object form {"X":1,"Y":2}, so an expected
  // string shows which of the two a record used; the escape flag is ignored.
  bool MarshalJSON(std::string& out, bool) const override {
    out += "[" + std::to_string(x_) + "," + std::to_string(y_) + "]";
    return true;
  }
  // Returning itself makes object-form writers take MarshalLogObject rather than the array
  // serialisation.
  const LogObject* AsLogObject() const override { return this; }
  void MarshalLogObject(ObjectEncoder& enc) const override {
    enc.AddInt64("X", x_);
    enc.AddInt64("Y", y_);
  }

 private:
  int x_, y_;
};

TEST(EventTest, ObjectFormWritesSetMembersInOrderWithDataFlattened) {
  util::Instant date;
  ASSERT_TRUE(util::ParseRFC3339("2024-05-06T07:08:09.12345Z", date));
  Event e;
  e.Date = date;
  e.Source = "src";
  e.LogLevel = "ERROR";
  e.Message = "a <b> & c";
  e.ID = "e1";
  e.Description = "d";
  e.Duration = 250;
  e.Error = EventError{"x1", "boom", "T", "stack"};
  e.Data["count"] = IntValue(3);
  e.Data["point"] = std::make_shared<Point>(1, 2);
  e.Data["bad"] = JSONValue(nlohmann::json(std::nan("")));
  e.Data["nested"] = JSONValue(nlohmann::json{{"k", "<v>"}});
  e.Audit = std::make_shared<Point>(5, 6);
  // Data keys come out in map order (count, nested, point) rather than in insertion order, the NaN
  // entry vanishes, and neither the message nor the nested text is HTML-escaped in this form.
  EXPECT_EQ(ObjectForm(e),
            R"({"Date":"2024-05-06T07:08:09.12345Z","Source":"src","Type":"ERROR",)"
            R"("Message":"a <b> & c","Id":"e1","Description":"d","Duration":250,)"
            R"("Error":{"ID":"x1","Message":"boom","Type":"T","StackTrace":"stack"},)"
            R"("count":3,"nested":{"k":"<v>"},"point":{"X":1,"Y":2},"Audit":{"X":5,"Y":6}})");
}

TEST(EventTest, ObjectFormLeavesOutEmptyMembers) {
  Event e;
  // A default Event keeps only Date, the zero instant in year one; below, an Error that is set but
  // empty still writes an empty object.
  EXPECT_EQ(ObjectForm(e), R"({"Date":"0001-01-01T00:00:00Z"})");
  e.Error = EventError{};
  e.Data["only"] = JSONValue(nlohmann::json(INFINITY));
  e.Audit = JSONValue(nlohmann::json(NAN));
  EXPECT_EQ(ObjectForm(e), R"({"Date":"0001-01-01T00:00:00Z","Error":{}})")
      << "unserialisable values are left out, key and all";
}

TEST(EventTest, SerialisedFormUsesItsOwnKeysAndEscapesHtml) {
  util::Instant date;
  // The +02:00 offset survives because the serialised form writes Date in the time's own zone.
  ASSERT_TRUE(util::ParseRFC3339("2024-05-06T09:08:09.5+02:00", date));
  Event e;
  e.Date = date;
  e.LogLevel = "warn";
  e.Message = "<a&b>";
  e.Duration = 250;
  e.Error = EventError{"x1", "", "T", ""};
  e.Data["z"] = TextValue("1");
  e.Data["a"] = JSONValue(nlohmann::json::array({1, "<"}));
  std::string out;
  ASSERT_TRUE(e.MarshalJSON(out));
  EXPECT_EQ(out, R"({"Date":"2024-05-06T09:08:09.5+02:00","Type":"warn",)"
                 R"("Message":"\u003ca\u0026b\u003e","Duration":250,)"
                 R"("Error":{"Id":"x1","Type":"T"},"Data":{"a":[1,"\u003c"],"z":"1"}})");

  // One failing Data value makes the whole call fail, and the output string is put back to its
  // prefix.
  Event bad;
  bad.Data["nan"] = JSONValue(nlohmann::json(NAN));
  std::string kept = "prefix";
  EXPECT_FALSE(bad.MarshalJSON(kept));
  EXPECT_EQ(kept, "prefix") << "nothing of a failed serialisation stays";
  // The same failure, caused by Audit alone.
  Event bad_audit;
  bad_audit.Audit = JSONValue(nlohmann::json(NAN));
  EXPECT_FALSE(bad_audit.MarshalJSON(kept));
}

TEST(EventTest, HostServiceAndResourceForms) {
  Host host{"host01"};
  EXPECT_EQ(ObjectForm(host), R"({"HostName":"host01"})");
  // A Host with no name writes no members at all.
  EXPECT_EQ(ObjectForm(Host{}), "{}");

  Service svc{"KELVANE-PLUGIN", "1.2", "team", "42", "abc123", "bv", "prod"};
  // Both Service forms use the same keys and order, so one expected string serves both.
  const std::string svc_json =
      R"({"Name":"KELVANE-PLUGIN","Version":"1.2","Owner":"team","BuildNumber":"42",)"
      R"("CommitId":"abc123","BuildVersion":"bv","Environment":"prod"})";
  EXPECT_EQ(ObjectForm(svc), svc_json);
  std::string serial;
  svc.MarshalJSON(serial);
  EXPECT_EQ(serial, svc_json);
  Service only;
  only.Name = "only";
  EXPECT_EQ(ObjectForm(only), R"({"Name":"only"})");

  Resource r{"c", "p", "corr", "req", "u", "co", "s", "ag", "ep"};
  // The object form spells keys with Id and moves RequestId to the end; the serialised form below
  // keeps declaration order with ID.
  EXPECT_EQ(ObjectForm(r),
            R"({"ClientId":"c","PartnerId":"p","CorrelationId":"corr","UserId":"u",)"
            R"("CompanyId":"co","SiteId":"s","AgentId":"ag","EndpointId":"ep","RequestId":"req"})");
  serial.clear();
  r.MarshalJSON(serial);
  EXPECT_EQ(serial,
            R"({"ClientID":"c","PartnerID":"p","CorrelationID":"corr","RequestID":"req",)"
            R"("UserID":"u","CompanyID":"co","SiteID":"s","AgentID":"ag","EndpointID":"ep"})");
  serial.clear();
  // An all-empty Resource serialises to {} because each empty member is left out.
  Resource{}.MarshalJSON(serial);
  EXPECT_EQ(serial, "{}");
}

TEST(EventTest, ContentFormsAndTextFallback) {
  LogContent c;
  c.Event.Message = "hello";
  std::string out;
  ASSERT_TRUE(c.MarshalJSON(out));
  // Resource is still written as an empty object, and Date is written although unset.
  EXPECT_EQ(out, R"({"Event":{"Date":"0001-01-01T00:00:00Z","Message":"hello"},"Resource":{}})");
  EXPECT_EQ(ObjectForm(c),
            R"({"Event":{"Date":"0001-01-01T00:00:00Z","Message":"hello"},"Resource":{}})");

  c.Resource.CorrelationID = "t";
  c.Event.Data["n"] = IntValue(1);
  std::string text;
  // With plus every field is named even when empty (Source:), an unset Error or Audit shows <nil>,
  // and Data prints as map[key:value].
  c.FormatTo(text, true);
  EXPECT_EQ(text,
            "{Event:{Date:0001-01-01T00:00:00Z Source: LogLevel: Message:hello ID: Description: "
            "Duration:0 Error:<nil> Data:map[n:1] Audit:<nil>} Resource:{ClientID: PartnerID: "
            "CorrelationID:t RequestID: UserID: CompanyID: SiteID: AgentID: EndpointID:}}");
  text.clear();
  c.FormatTo(text, false);
  // Without plus only values remain, so each empty string adds one more space between its
  // neighbours, as in the Resource part around t.
  EXPECT_EQ(text, "{{0001-01-01T00:00:00Z   hello   0 <nil> map[n:1] <nil>} {  t      }}");
}

}  // namespace
}  // namespace common::runtime::logger
