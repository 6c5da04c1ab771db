/*
 * Checks Sprintf's directives and its marks for mismatched, missing and extra arguments,
 * AppendEscaped byte by byte, and SprintfEscaped. The last test compares escaped coded errors with
 * their plain form, so the layout of code lines and frames is checked without fixing any frame
 * text.
 */
#include "common/runtime/util/format.h"

#include <gtest/gtest.h>

#include "common/exception/exception.h"

namespace common::runtime::util {
namespace {

// The two FormatTo outputs differ so that the tests can tell %v from %+v.
struct Record : Formattable {
  void FormatTo(std::string& out, bool plus) const override { out += plus ? "{A:1}" : "{1}"; }
};

TEST(SprintfTest, Directives) {
  Record rec;
  // A null Formattable pointer becomes a nil argument and prints "<nil>", as a null error does.
  const Record* none = nullptr;
  struct Case {
    std::string got;
    std::string want;
  } cases[] = {
      {Sprintf("Status %d", {500}), "Status 500"},
      {Sprintf("%s and %s", {"a", std::string("b")}), "a and b"},
      {Sprintf("%x", {std::string("\x01\xff")}), "01ff"},
      {Sprintf("%x", {255}), "ff"},
      {Sprintf("%v %v %v", {true, 1.5, 3600.0}), "true 1.5 3600"},
      {Sprintf("%v|%+v", {rec, rec}), "{1}|{A:1}"},
      {Sprintf("%v", {none}), "<nil>"},
      {Sprintf("%v", {exception::Error()}), "<nil>"},
      {Sprintf("100%%", {}), "100%"},
      {Sprintf("%d", {"x"}), "%!d(string=x)"},
      {Sprintf("%s %s", {"a"}), "a %!s(MISSING)"},
      {Sprintf("%s", {"a", 1}), "a%!(EXTRA int=1)"},
      {Sprintf("trailing %", {}), "trailing %!(NOVERB)"},
      {Sprintf("%v", {exception::MakeError("plain")}), "plain"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want);
}

// A coded error with no cause prints only its code line under %s and nothing at all under %d,
// because Arg::FormatTo returns before the verb switch. Under %v the output begins with the code
// line and then tab-indented frames.
TEST(SprintfTest, CodedErrorAnswersOnlyStringAndValueDirectives) {
  auto err = exception::New("Code", nullptr);
  EXPECT_EQ(Sprintf("%s", {err}), "Code\n");
  EXPECT_EQ(Sprintf("%d", {err}), "");
  EXPECT_EQ(Sprintf("%v", {err}).rfind("Code\n\t\t", 0), 0u);
}

TEST(EscapeTest, OutsideTextCannotBreakALine) {
  struct Case {
    const char* name;
    std::string in;
    std::string want;
  } cases[] = {
      {"plain ASCII", "alice pts/0 10.0.0.1", "alice pts/0 10.0.0.1"},
      {"user name with a line feed", "eve\n2024/05/06 forged", "eve\\n2024/05/06 forged"},
      {"carriage return and tab", "a\rb\tc", "a\\rb\\tc"},
      {"terminal escape sequence", "\x1b[31mred\x1b[0m", "\\x1b[31mred\\x1b[0m"},
      {"NUL, bell and DEL", std::string("a\0b\a\x7f", 5), "a\\x00b\\x07\\x7f"},
      {"non-ASCII UTF-8 unchanged", "J\xc3\xbcrgen \xe6\x97\xa5\xe6\x9c\xac \xf0\x9f\x98\x80",
       "J\xc3\xbcrgen \xe6\x97\xa5\xe6\x9c\xac \xf0\x9f\x98\x80"},
      {"lone continuation byte",
       "a\x80"
       "b",
       "a\\x80b"},
      {"Latin-1 byte", "caf\xe9", "caf\\xe9"},
      {"sequence cut short at the end", "ok\xe2\x82", "ok\\xe2\\x82"},
      {"sequence cut short by ASCII", "\xe2\x82z", "\\xe2\\x82z"},
      {"overlong slash", "\xc0\xaf", "\\xc0\\xaf"},
      {"overlong three-byte form", "\xe0\x80\xaf", "\\xe0\\x80\\xaf"},
      {"UTF-16 surrogate", "\xed\xa0\x80", "\\xed\\xa0\\x80"},
      {"beyond U+10FFFF", "\xf4\x90\x80\x80", "\\xf4\\x90\\x80\\x80"},
      {"C1 control CSI",
       "\xc2\x9b"
       "31m",
       "\\u009b31m"},
      {"first character after C1", "\xc2\xa0", "\xc2\xa0"},
      {"backslash stays single", "C:\\dir", "C:\\dir"},
      {"empty", "", ""},
  };
  // Each row is appended after ">" so that the check also shows AppendEscaped appending and not
  // replacing.
  for (const Case& c : cases) {
    std::string out = ">";
    AppendEscaped(out, c.in);
    EXPECT_EQ(out, ">" + c.want) << c.name;
  }
}

// Long runs are skipped a word at a time: a byte that needs escaping must be
// found wherever it sits in a word, and the printable edges must pass.
TEST(EscapeTest, EveryPositionOfALongText) {
  struct Byte {
    unsigned char c;
    const char* escaped;  // nullptr: kept as it is
  } bytes[] = {{0x00, "\\x00"}, {0x1f, "\\x1f"}, {0x20, nullptr}, {0x7e, nullptr},
               {0x7f, "\\x7f"}, {0x80, "\\x80"}, {0xff, "\\xff"}, {'\n', "\\n"}};
  for (const Byte& b : bytes) {
    // A 20-byte text holds two whole 8-byte words and a 4-byte tail. The positions therefore cover
    // the word-at-a-time skip in both words and the byte-by-byte path. The bytes 0x20 and 0x7e are
    // the printable edges, and 0x1f and 0x7f lie just outside them.
    for (size_t pos = 0; pos < 20; ++pos) {
      std::string text(20, 'a');
      text[pos] = static_cast<char>(b.c);
      std::string want = text;
      if (b.escaped) want.replace(pos, 1, b.escaped);
      std::string out;
      AppendEscaped(out, text);
      EXPECT_EQ(out, want) << "byte " << static_cast<int>(b.c) << " at " << pos;
    }
  }
}

// Wraps any cause, null included, in a coded error with the code ErrKvaneMsgListener.
__attribute__((noinline)) exception::Error Wrapped(exception::Error cause) {
  return exception::New("ErrKvaneMsgListener", std::move(cause));
}

// The format's own tab stays raw while the substituted "\n" is escaped. %x of a line feed gives
// "0a", so nothing is left to escape. The values inside mismatch and EXTRA marks are escaped as
// well.
TEST(EscapeTest, OnlyTheSubstitutedValuesAreEscaped) {
  Record rec;
  struct Case {
    std::string got;
    std::string want;
  } cases[] = {
      {SprintfEscaped("fixed\ttext %s", {"a\nb"}), "fixed\ttext a\\nb"},
      {SprintfEscaped("%s %v", {"user\x1b]0;x\a", exception::MakeError("cat: \xff\n")}),
       "user\\x1b]0;x\\x07 cat: \\xff\\n"},
      {SprintfEscaped("%d %x %v", {-5, std::string("\n"), rec}), "-5 0a {1}"},
      {SprintfEscaped("%d", {"a\nb"}), "%!d(string=a\\nb)"},
      {SprintfEscaped("%s", {"ok", "x\ny"}), "ok%!(EXTRA string=x\\ny)"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want);
}

TEST(EscapeTest, CodedErrorsKeepTheirStackLayout) {
  const std::string plainCause = "bad \"x\ny\"\r";
  const std::string codedCause = "open \x1b[2J: no such file";
  struct Case {
    const char* name;
    exception::Error err;
    std::string message;  // the innermost message, "" when there is none
  } cases[] = {
      {"plain cause", Wrapped(exception::MakeError(plainCause)), plainCause},
      {"coded cause", Wrapped(exception::New("JSONFileNotFound", exception::MakeError(codedCause))),
       codedCause},
      {"no cause", Wrapped(nullptr), ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (const char* format : {"%v", "%+v", "%s"}) {
      SCOPED_TRACE(format);
      // The plain form with the innermost message escaped: code lines and
      // frames keep their line ends and tabs.
      std::string want = Sprintf(format, {c.err});
      ASSERT_TRUE(want.starts_with("ErrKvaneMsgListener\n")) << want;
      // When there is no message, or the form does not contain it (%s prints the code line alone),
      // want stays the plain output.
      if (size_t at = want.find(c.message); !c.message.empty() && at != std::string::npos) {
        std::string escaped;
        AppendEscaped(escaped, c.message);
        want.replace(at, c.message.size(), escaped);
      }
      // %s prints no frames, so the tab-indented frame layout is checked only for %v and %+v.
      if (std::string_view(format) != "%s") {
        EXPECT_NE(want.find("\n\t\t"), std::string::npos) << want;
      }
      EXPECT_EQ(SprintfEscaped(format, {c.err}), want);
    }
  }
  const std::string got = SprintfEscaped("%+v", {cases[0].err});
  // The plain cause's line feed and carriage return come out as \n and \r, and the layout's own
  // final line feed stays raw.
  EXPECT_TRUE(got.ends_with("\nbad \"x\\ny\"\\r\n")) << got;
  EXPECT_EQ(SprintfEscaped("%v", {cases[1].err}).find('\x1b'), std::string::npos);
}

}  // namespace
}  // namespace common::runtime::util
