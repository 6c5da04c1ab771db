#include "common/json/encode.h"

#include <gtest/gtest.h>

namespace common::json {
namespace {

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

}  // namespace
}  // namespace common::json
