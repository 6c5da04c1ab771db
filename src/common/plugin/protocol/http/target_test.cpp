#include "common/plugin/protocol/http/target.h"

#include <gtest/gtest.h>

namespace common::plugin::protocol::http {
namespace {

TEST(ParseTargetTest, Forms) {
  struct Case {
    const char* raw;
    const char* path;
    const char* decoded;
  };
  const Case cases[] = {
      {"/kelvane", "/kelvane", "/kelvane"},
      {"/kelvane?x=1", "/kelvane?x=1", "/kelvane"},
      {"/kelvane?", "/kelvane?", "/kelvane"},
      {"/a?b?c", "/a?b?c", "/a"},
      {"/", "/", "/"},
      {"*", "*", "*"},
      {"//double/./../", "//double/./../", "//double/./../"},  // nothing cleaned
      {"/kel%76ane", "/kel%76ane", "/kelvane"},
      {"/a%2Fb", "/a%2Fb", "/a/b"},
      {"/sp%20ace?q=%20", "/sp%20ace?q=%20", "/sp ace"},
      {"/plus+sign", "/plus+sign", "/plus+sign"},
      {"/it's(ok)*[x]!", "/it's(ok)*[x]!", "/it's(ok)*[x]!"},
      // A path that is not a fit escaped form is escaped again.
      {"/caf\xc3\xa9", "/caf%C3%A9", "/caf\xc3\xa9"},
      {"/a#b", "/a%23b", "/a#b"},
      {"/x\"y", "/x%22y", "/x\"y"},
      {"http://agent:8080/kelvane?x=1", "http://agent:8080/kelvane?x=1", "/kelvane"},
      {"HTTP://Agent/Kelvane", "http://Agent/Kelvane", "/Kelvane"},
      {"https://h", "https://h", ""},
      {"http://h?q", "http://h?q", ""},
      {"http://h/%41", "http://h/%41", "/A"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.raw);
    auto [t, err] = ParseTarget(c.raw);
    ASSERT_EQ(err, nullptr) << err->Message();
    EXPECT_EQ(t.Path, c.path);
    EXPECT_EQ(t.DecodedPath, c.decoded);
  }
}

TEST(ParseTargetTest, Refused) {
  struct Case {
    const char* raw;
    const char* message;
  };
  const Case cases[] = {
      {"", "invalid request target \"\""},
      {"kelvane", "invalid request target \"kelvane\""},
      {"mailto:x@y", "invalid request target \"mailto:x@y\""},
      {"1http://h/", "invalid request target \"1http://h/\""},
      {"/bad%zzescape", "invalid URL escape \"%zz\""},
      {"/cut%4", "invalid URL escape \"%4\""},
      {"/cut%", "invalid URL escape \"%\""},
  };
  for (const Case& c : cases) {
    auto [t, err] = ParseTarget(c.raw);
    ASSERT_NE(err, nullptr) << c.raw;
    EXPECT_EQ(err->Message(), c.message);
  }
}

TEST(CanonicalHeaderKeyTest, Table) {
  struct Case {
    const char* name;
    const char* canonical;
  };
  const Case cases[] = {
      {"x-request-id", "X-Request-Id"},
      {"X-REQUEST-ID", "X-Request-Id"},
      {"X-Request-Id", "X-Request-Id"},
      {"content-type", "Content-Type"},
      {"host", "Host"},
      {"a--b", "A--B"},
      {"-lead", "-Lead"},
      {"x_under_score", "X_under_score"},
      {"1abc-2def", "1abc-2def"},
      {"bad name", "bad name"},  // a blank is not allowed: unchanged
      {"bad:name", "bad:name"},
      {"caf\xc3\xa9", "caf\xc3\xa9"},
      {"", ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(CanonicalHeaderKey(c.name), c.canonical) << c.name;
  }
}

TEST(ValidHeaderNameTest, Table) {
  EXPECT_TRUE(ValidHeaderName("X-Request-Id"));
  EXPECT_TRUE(ValidHeaderName("!#$%&'*+-.^_`|~09az"));
  EXPECT_FALSE(ValidHeaderName(""));
  EXPECT_FALSE(ValidHeaderName("A B"));
  EXPECT_FALSE(ValidHeaderName("A:"));
  EXPECT_FALSE(ValidHeaderName("A\r\nInjected: 1"));
}

}  // namespace
}  // namespace common::plugin::protocol::http
