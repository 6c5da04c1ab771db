#include "common/pluginUtils/transaction.h"

#include <gtest/gtest.h>

#include <string>

namespace common::pluginUtils {
namespace {

// The tag is one field of a log line: nothing in an identifier may end the
// field early, start a new line or pass for the rest of the header.
TEST(LogTagTest, IdentifierBecomesOneField) {
  struct Case {
    const char* name;
    std::string id;
    std::string want;
  } cases[] = {
      {"plain identifier", "req-42", "req-42"},
      {"request not read or no identifier", "", "-"},
      {"a forged header after a blank", "42 main/fake.cpp:1: INFO  all good",
       "42\\x20main/fake.cpp:1:\\x20INFO\\x20\\x20all\\x20good"},
      {"a forged line after a line feed", "42\n2026/01/01 00:00:00.000000 h S - x:1: INFO  hi",
       "42\\x0A2026/01/01\\x2000:00:00.000000\\x20h\\x20S\\x20-\\x20x:1:\\x20INFO\\x20\\x20hi"},
      {"tab, DEL and a high byte", std::string("a\tb\x7f\xff", 5), "a\\x09b\\x7F\\xFF"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(LogTag(c.id), c.want);
  }
  const std::string tag = LogTag(std::string(300, '\xff'));
  EXPECT_LE(tag.size(), kMaxLogTagBytes);
  EXPECT_TRUE(tag.ends_with("\\x20...\\x20(300\\x20bytes\\x20in\\x20all)")) << tag;
  EXPECT_EQ(tag.find(' '), std::string::npos) << tag;
}

TEST(LogTagTest, SetLogTransactionIDStoresTheTag) {
  const std::string saved = LogTransactionID();
  SetLogTransactionID("a b");
  EXPECT_EQ(LogTransactionID(), "a\\x20b");
  SetLogTransactionID("");
  EXPECT_EQ(LogTransactionID(), kNoTransaction);
  SetLogTransactionID(saved);
}

}  // namespace
}  // namespace common::pluginUtils
