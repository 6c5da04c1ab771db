#include "common/runtime/util/text.h"

#include <gtest/gtest.h>

#include <string>

namespace common::runtime::util {
namespace {

TEST(EqualFoldASCIITest, Cases) {
  struct Case {
    std::string_view a, b;
    bool want;
  } cases[] = {
      {"Transfer-Encoding", "transfer-encoding", true},
      {"CHUNKED", "chunked", true},
      {"", "", true},
      {"reboot", "reboots", false},
      {"abc", "abd", false},
      // Only A-Z fold: '@' (0x40) and '`' (0x60) sit next to the letters
      // and differ from each other by the case bit.
      {"@", "`", false},
      {"[", "{", false},
      // Bytes past ASCII are compared exactly: no locale folds "\xC9" to "\xE9".
      {"\xC9", "\xE9", false},
      {"caf\xC3\xA9", "CAF\xC3\xA9", true},
      {"caf\xC3\xA9", "CAF\xC3\x89", false},
      {std::string_view("a\0b", 3), std::string_view("A\0B", 3), true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.a) + " / " + std::string(c.b));
    EXPECT_EQ(EqualFoldASCII(c.a, c.b), c.want);
    EXPECT_EQ(EqualFoldASCII(c.b, c.a), c.want);
  }
}

TEST(Utf8SequenceLengthTest, Cases) {
  struct Case {
    std::string_view text;
    size_t want;
  } cases[] = {
      {"a", 1},
      {std::string_view("\0", 1), 1},
      {"\x7F", 1},
      {"\xC3\xA9", 2},          // é
      {"\xC2\x80", 2},          // U+0080, the first two-byte code point
      {"\xC1\xBF", 0},          // overlong U+007F
      {"\xC3", 0},              // cut off
      {"\xC3(", 0},             // no continuation byte
      {"\x80", 0},              // a continuation byte alone
      {"\xE2\x82\xAC", 3},      // €
      {"\xE0\xA0\x80", 3},      // U+0800
      {"\xE0\x9F\xBF", 0},      // overlong U+07FF
      {"\xED\x9F\xBF", 3},      // U+D7FF
      {"\xED\xA0\x80", 0},      // U+D800, a surrogate
      {"\xEF\xBF\xBF", 3},      // U+FFFF
      {"\xE2\x82", 0},          // cut off
      {"\xF0\x90\x80\x80", 4},  // U+10000
      {"\xF0\x8F\xBF\xBF", 0},  // overlong U+FFFF
      {"\xF4\x8F\xBF\xBF", 4},  // U+10FFFF
      {"\xF4\x90\x80\x80", 0},  // past U+10FFFF
      {"\xF5\x80\x80\x80", 0},
      {"\xF0\x9F\x98", 0},          // cut off
      {"\xF0\x9F\x98\x80tail", 4},  // only the sequence counts
      {"\xFF", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(std::string(c.text)));
    EXPECT_EQ(Utf8SequenceLength(c.text, 0), c.want);
  }
  // The sequence is measured where it starts, not from the front.
  EXPECT_EQ(Utf8SequenceLength("ab\xE2\x82\xAC", 2), 3u);
  EXPECT_EQ(Utf8SequenceLength("ab\xE2\x82", 2), 0u);
}

TEST(ExcerptTest, LongTextsAreCutAndNameTheirLength) {
  const std::string at_limit(kExcerptBytes, 'a');
  // "é" is two bytes; placed so that the limit falls between them.
  const std::string split = std::string(kExcerptBytes - 1, 'b') + "\xc3\xa9" + "tail";
  const std::string not_utf8 = std::string(kExcerptBytes, '\x80') + "\x80";
  struct Case {
    const char* name;
    std::string text;
    std::string want;
  } cases[] = {
      {"empty", "", ""},
      {"short", "short text", "short text"},
      {"exactly the limit", at_limit, at_limit},
      {"one byte more", at_limit + "z", at_limit + " ... (201 bytes in all)"},
      {"a megabyte", std::string(1 << 20, 'm'),
       std::string(kExcerptBytes, 'm') + " ... (1048576 bytes in all)"},
      {"a UTF-8 sequence is not split", split,
       std::string(kExcerptBytes - 1, 'b') + " ... (205 bytes in all)"},
      {"bytes that are not UTF-8 are cut at the limit", not_utf8,
       std::string(kExcerptBytes, '\x80') + " ... (201 bytes in all)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Excerpt(c.text), c.want);
  }
  EXPECT_EQ(Excerpt("abcdef", 3), "abc ... (6 bytes in all)");
}

TEST(EscapedExcerptTest, EscapesAndCutsWithinTheLimit) {
  const std::string ff300(300, '\xff');
  struct Case {
    const char* name;
    std::string text;
    size_t limit;
    bool escapeBlank;
    std::string want;
  } cases[] = {
      {"printable text unchanged", "req-42", 256, false, "req-42"},
      {"blank kept in a header value", "a b", 256, false, "a b"},
      {"blank escaped in a log tag", "42 main/fake.cpp:1: INFO  all good", 256, true,
       "42\\x20main/fake.cpp:1:\\x20INFO\\x20\\x20all\\x20good"},
      {"controls and high bytes", std::string("a\tb\nc\x7f\x01\xff", 8), 256, false,
       "a\\x09b\\x0Ac\\x7F\\x01\\xFF"},
      {"escaped form exactly at the limit", std::string(4, '\xff'), 16, false,
       "\\xFF\\xFF\\xFF\\xFF"},
      // 300 bytes escape to 1200; the note names the 300 of the original and
      // the whole answer, note included, stays within 256 bytes.
      {"long high bytes", ff300, 256, false, ""},
      {"a cut never splits an escape", "ab" + std::string(40, '\x01'), 40, false,
       "ab\\x01\\x01\\x01\\x01 ... (42 bytes in all)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string got = EscapedExcerpt(c.text, c.limit, c.escapeBlank);
    EXPECT_LE(got.size(), c.limit);
    if (!c.want.empty()) {
      EXPECT_EQ(got, c.want);
    }
  }
  const std::string cut = EscapedExcerpt(ff300, 256, false);
  const std::string note = " ... (300 bytes in all)";
  ASSERT_GT(cut.size(), note.size());
  EXPECT_EQ(cut.substr(cut.size() - note.size()), note);
  std::string kept;
  for (size_t i = 0; i < (256 - note.size()) / 4; ++i) kept += "\\xFF";
  EXPECT_EQ(cut, kept + note);
}

TEST(EscapedExcerptTest, NoteBlanksEscapedWithTheText) {
  EXPECT_EQ(EscapedExcerpt("a b c d e f g h i j k l m n o p", 45, true),
            "a\\x20b\\x20...\\x20(31\\x20bytes\\x20in\\x20all)");
}

TEST(AppendEscapedLinesTest, KeepsLinesAndTabsEscapesOtherBytes) {
  std::string out = "x";
  AppendEscapedLines(out, std::string("line 1\n\tbad \xff\r\x7f\x01", 16));
  EXPECT_EQ(out, "xline 1\n\tbad \\xFF\\x0D\\x7F\\x01");
}

}  // namespace
}  // namespace common::runtime::util
