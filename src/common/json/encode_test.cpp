/*
 * Checks the encoder against exact expected text: indented and compact layout, number forms,
 * string escapes, and how far DumpWithin lets its output pass the limit. Each case builds a value
 * with nlohmann and compares the whole string produced.
 */
#include "common/json/encode.h"

#include <gtest/gtest.h>

namespace common::json {
namespace {

// ordered_json keeps b, a, c in insertion order, while nlohmann::json sorts its keys, so the
// compact map comes out with a before z.
TEST(DumpTest, IndentedLayoutKeepsRecordOrderAndSortsMaps) {
  nlohmann::ordered_json rec;
  rec["b"] = 1;
  rec["a"] = nlohmann::ordered_json::object();
  rec["c"] = nlohmann::ordered_json::array({1, "x"});
  EXPECT_EQ(Dump(rec, 3, true),
            "{\n   \"b\": 1,\n   \"a\": {},\n   \"c\": [\n      1,\n      \"x\"\n   ]\n}");
  nlohmann::json map = {{"z", true}, {"a", nullptr}};
  EXPECT_EQ(Dump(map, 0, true), "{\"a\":null,\"z\":true}");
  EXPECT_EQ(Dump(nlohmann::json::array(), 3, true), "[]");
}

TEST(DumpTest, Numbers) {
  struct Case {
    nlohmann::json value;
    std::string want;
  } cases[] = {
      {3600, "3600"},  {-3, "-3"},   {3600.0, "3600"},
      {1.5, "1.5"},    {0.1, "0.1"}, {1e21, "1e+21"},
      {1e-7, "1e-07"}, {0.0, "0"},   {18446744073709551615ull, "18446744073709551615"},
  };
  // Floats holding a whole number print without a fraction, so 3600.0 gives "3600". The largest
  // uint64 goes through the unsigned branch.
  for (const auto& c : cases) EXPECT_EQ(Dump(c.value, 0, true), c.want);
}

TEST(DumpTest, StringEscapes) {
  struct Case {
    std::string in;
    bool html;
    std::string want;
  } cases[] = {
      {"a<b>&c", true, "\"a\\u003cb\\u003e\\u0026c\""},
      {"a<b>&c", false, "\"a<b>&c\""},
      {"q\"\\\n\r\t\x01", true, "\"q\\\"\\\\\\n\\r\\t\\u0001\""},
      {"\xff", true, "\"\\ufffd\""},
      {"caf\xc3\xa9", true, "\"caf\xc3\xa9\""},
      {"\xe2\x80\xa8", true, "\"\\u2028\""},
  };
  for (const auto& c : cases) EXPECT_EQ(Dump(nlohmann::json(c.in), 0, c.html), c.want) << c.in;
}

// Depth multiplies the indented size: writing must stop close to the limit,
// not build the whole text first (an array of a million elements 60 levels
// deep would be 184 MB).
TEST(DumpWithinTest, StopsSoonAfterTheLimit) {
  nlohmann::json deep = nlohmann::json::array();
  deep.get_ref<nlohmann::json::array_t&>().assign(1000000, 0);
  // One innermost array plus 59 wrappers gives 60 levels, so each element line carries 180 blanks
  // of indentation.
  for (int i = 0; i < 59; ++i) deep = nlohmann::json::array({std::move(deep)});
  const std::string wide(3000, 'w');
  // The deep case's slack is one newline plus 60 levels of three blanks. The string case's slack
  // is the 3000 letters with their two quotes. "[\n   1,\n   2\n]" is exactly 14 bytes, so with a
  // limit of 13 the closing bracket alone passes it.
  struct Case {
    const char* name;
    nlohmann::json value;
    size_t max;
    bool fits;
    size_t slack;  // the longest token or line break that can pass the limit
  } cases[] = {
      {"deep and wide", deep, 4096, false, 1 + 60 * 3},
      {"one long string", nlohmann::json::array({wide}), 1000, false, wide.size() + 2},
      {"exactly at the limit", nlohmann::json::array({1, 2}), 14, true, 0},  // "[\n   1,\n   2\n]"
      {"one byte over", nlohmann::json::array({1, 2}), 13, false, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Starting from "stale" checks that DumpWithin clears out before it writes.
    std::string out = "stale";
    EXPECT_EQ(DumpWithin(c.value, 3, true, c.max, out), c.fits);
    if (c.fits) {
      EXPECT_EQ(out, Dump(c.value, 3, true));
    } else {
      EXPECT_LE(out.size(), c.max + c.slack);
    }
  }
}

}  // namespace
}  // namespace common::json
