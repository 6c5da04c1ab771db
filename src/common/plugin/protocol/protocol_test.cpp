#include "common/plugin/protocol/protocol.h"

#include <gtest/gtest.h>

#include "common/exception/exception.h"
#include "common/runtime/util/format.h"

namespace common::plugin::protocol {
namespace {

std::string BodyOf(Response& r) {
  std::string out;
  if (r.Body) {
    EXPECT_EQ(io::ReadAll(*r.Body, out), nullptr);
  }
  return out;
}

TEST(HeadersTest, GetReturnsFirstValueOrEmpty) {
  Headers h;
  h.SetKeyValues("X-Request-Id", {"42", "43"});
  h.SetKeyValues("Empty", {});
  EXPECT_EQ(h.GetKeyValue("X-Request-Id"), "42");
  EXPECT_EQ(h.GetKeyValue("x-request-id"), "");  // names are exact, no case folding
  EXPECT_EQ(h.GetKeyValue("Absent"), "");
  EXPECT_EQ(h.GetKeyValue("Empty"), "");
  EXPECT_EQ(h.GetKeyValues("X-Request-Id"), (std::vector<std::string>{"42", "43"}));
  EXPECT_TRUE(h.GetKeyValues("Absent").empty());
}

TEST(HeadersTest, SetReplacesAllValues) {
  Headers h;
  h.Add("A", "1");
  h.Add("A", "2");
  h.Add("A", "3");
  h.SetKeyValue("A", "x");
  EXPECT_EQ(h.GetKeyValues("A"), std::vector<std::string>{"x"});
  h.SetKeyValues("A", {"p", "q"});
  EXPECT_EQ(h.GetKeyValues("A"), (std::vector<std::string>{"p", "q"}));
}

TEST(SetErrorTest, PlainErrorWithoutBody) {
  Response r;
  r.SetError(404, exception::MakeError("ErrInvalidPluginPath"));
  EXPECT_EQ(r.Status, 404);
  EXPECT_EQ(r.Headers.GetKeyValues(kHeaderErrorCode),
            std::vector<std::string>{"ErrInvalidPluginPath"});
  EXPECT_EQ(r.Headers.GetKeyValue(kHeaderContentType), "text/plain");
  EXPECT_EQ(BodyOf(r), "ErrInvalidPluginPath");
}

__attribute__((noinline)) Error MakeCoded() {
  return exception::New("JSONFileNotFound", exception::MakeError("open x: no such file"));
}

TEST(SetErrorTest, CodedErrorGivesCodeHeaderAndDetailedBody) {
  Response r;
  r.Headers.SetKeyValue(kHeaderContentType, "text/json");
  Error err = MakeCoded();
  r.SetError(500, err);
  EXPECT_EQ(r.Status, 500);
  EXPECT_EQ(r.Headers.GetKeyValue(kHeaderErrorCode), "JSONFileNotFound");
  EXPECT_EQ(r.Headers.GetKeyValues(kHeaderContentType), std::vector<std::string>{"text/plain"});
  std::string body = BodyOf(r);
  EXPECT_EQ(body, runtime::util::Sprintf("%+v", {err}));
  EXPECT_TRUE(body.starts_with("JSONFileNotFound\n\t\t")) << body;
  EXPECT_NE(body.find("MakeCoded"), std::string::npos) << body;
  EXPECT_TRUE(body.ends_with("\nopen x: no such file\n")) << body;
}

TEST(SetErrorTest, OldBodyIsAppendedInBase64) {
  struct Case {
    std::string old_body;
    const char* encoded;
  };
  const Case cases[] = {
      {"abc", "YWJj"},
      {"ab", "YWI="},
      {"a", "YQ=="},
      {"", ""},
      {std::string("\xff\xfe\x00?>", 5), "//4APz4="},
  };
  for (const Case& c : cases) {
    Response r;
    r.Body = io::NewStringReader(c.old_body);
    r.SetError(500, exception::MakeError("boom"));
    EXPECT_EQ(BodyOf(r), std::string("boom\nContent (Base64 Encoded):\n") + c.encoded)
        << "old body of " << c.old_body.size() << " bytes";
  }
}

TEST(SetErrorTest, MessageWithLineBreaksIsStoredUnchanged) {
  Response r;
  r.SetError(500, exception::MakeError("two\nlines"));
  EXPECT_EQ(r.Headers.GetKeyValue(kHeaderErrorCode), "two\nlines");
  EXPECT_EQ(BodyOf(r), "two\nlines");
}

TEST(SetErrorTest, AnErrorResponseCommitsNothing) {
  Response r;
  bool committed = false;
  r.Body = io::NewStringReader("{}");
  r.AfterDelivery = [&] { committed = true; };
  r.SetError(500, exception::MakeError("failed to collect uptime"));
  EXPECT_FALSE(r.AfterDelivery);
  EXPECT_FALSE(committed);
}

__attribute__((noinline)) Error CodedAround(Error inner,
                                            std::string code = "ErrKelvanePluginConfig") {
  return exception::New(std::move(code), std::move(inner));
}

// Text from outside quoted in an error stays an excerpt in the error
// response and in every form of the error; the layout and the call stack
// stay as they were.
TEST(BoundedErrorTest, QuotedTextIsCutEverywhere) {
  const std::string quoted(4 << 20, 'q');
  const Error short_plain = exception::MakeError("Unable to read uptime");
  const Error short_coded = CodedAround(exception::MakeError("open cfg.json: no such file"));
  EXPECT_EQ(BoundedError(nullptr), nullptr);
  EXPECT_EQ(BoundedError(short_plain), short_plain);
  EXPECT_EQ(BoundedError(short_coded), short_coded);

  const std::string cut = std::string(200, 'q') + " ... (4194304 bytes in all)";
  const Error long_plain = exception::MakeError(quoted);
  const Error bounded_plain = BoundedError(long_plain);
  EXPECT_EQ(bounded_plain->Message(), cut);
  EXPECT_EQ(runtime::util::Sprintf("%+v", {bounded_plain}), cut);

  // A coded error keeps its code, its frames and its layout; the cause two
  // levels down is cut.
  const Error deep = CodedAround(CodedAround(long_plain, "JSONDecodeError"));
  const Error bounded = BoundedError(deep);
  EXPECT_EQ(exception::CodeOf(bounded), "ErrKelvanePluginConfig");
  const std::string original_form = runtime::util::Sprintf("%+v", {deep});
  const std::string form = runtime::util::Sprintf("%+v", {bounded});
  const size_t quote_at = original_form.find(quoted);
  ASSERT_NE(quote_at, std::string::npos);
  EXPECT_EQ(form, original_form.substr(0, quote_at) + cut +
                      original_form.substr(quote_at + quoted.size()));
  // The logger's escaping sees the same layout as before: frames on lines
  // of their own.
  const std::string logged = runtime::util::SprintfEscaped("%+v", {bounded});
  EXPECT_LT(logged.size(), 16384u);
  EXPECT_TRUE(logged.starts_with("ErrKelvanePluginConfig\n\t\t")) << logged.substr(0, 200);

  // A code that is too long is cut as well.
  const Error long_code = BoundedError(CodedAround(nullptr, quoted));
  EXPECT_EQ(exception::CodeOf(long_code), cut);

  // The error response: the header and the body stay small.
  Response r;
  r.SetError(500, deep);
  EXPECT_EQ(r.Headers.GetKeyValue(kHeaderErrorCode), "ErrKelvanePluginConfig");
  EXPECT_EQ(BodyOf(r), form);
  Response plain;
  plain.SetError(500, long_plain);
  EXPECT_EQ(plain.Headers.GetKeyValue(kHeaderErrorCode), cut);
  EXPECT_EQ(BodyOf(plain), cut);
}

}  // namespace
}  // namespace common::plugin::protocol
