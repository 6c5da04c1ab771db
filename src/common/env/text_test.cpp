#include "common/env/text.h"

#include <gtest/gtest.h>

namespace common::env {
namespace {

TEST(TrimSpaceTest, UnicodeWhiteSpaceAtBothEnds) {
  struct Case {
    std::string in, want;
  };
  const Case cases[] = {
      {"", ""},
      {" \t\r\n\v\f", ""},
      {"  a b \n", "a b"},
      {"\xc2\xa0x\xc2\x85", "x"},          // NBSP, NEL
      {"\xe2\x80\x80x\xe3\x80\x80", "x"},  // EN QUAD, IDEOGRAPHIC SPACE
      {"\xe2\x80\x8bx", "\xe2\x80\x8bx"},  // zero-width space is not white space
      {"x\xa0", "x\xa0"},                  // a lone byte is not a character
      {"\xc0\xa0x", "\xc0\xa0x"},          // overlong form of a blank
      {"\xe3\x80", "\xe3\x80"},            // truncated sequence
      {"\x80\x80 ", "\x80\x80"},
  };
  for (const Case& c : cases) EXPECT_EQ(TrimSpace(c.in), c.want) << c.in;
}

}  // namespace
}  // namespace common::env
