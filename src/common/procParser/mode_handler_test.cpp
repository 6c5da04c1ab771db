#include "common/procParser/mode_handler.h"

#include <gtest/gtest.h>

namespace common::procParser {
namespace {

using Fields = std::vector<std::string>;

TEST(SplitLinesTest, TrimsCutsAndDropsEmptyPieces) {
  struct Case {
    std::string text, sep;
    Fields want;
  };
  const Case cases[] = {
      {"sudo:x:27:alice,bob", ":", {"sudo", "x", "27", "alice,bob"}},
      {"sudo:x:27:", ":", {"sudo", "x", "27"}},
      {"sudo::27:alice", ":", {"sudo", "27", "alice"}},
      {" a : b c :\t: d ", ":", {"a", "b c", "d"}},
      {"", ":", {}},
      {" \t ", ":", {}},
      {":::", ":", {}},
      {"a::b", "::", {"a", "b"}},
      {"a:::b", "::", {"a", ":b"}},
      {"ab", "", {"a", "b"}},
      {"a\xc3\xa9", "", {"a", "\xc3\xa9"}},
      {"a\xc3", "", {"a", "\xc3"}},
  };
  for (const Case& c : cases) EXPECT_EQ(splitLines(c.text, c.sep), c.want) << c.text;
}

TEST(ModeHandlerTest, EachModeSplitsItsOwnWay) {
  struct Case {
    Mode mode;
    std::string sep, line;
    Fields want;
  };
  const Case cases[] = {
      {ModeKeyValue, "", "MemTotal:       16384 kB", {"MemTotal", "16384", "kB"}},
      {ModeKeyValue, ",", "a b:c:: d", {"a", "b", "c", "d"}},
      {ModeTabular, "", "alice   pts/0  \t10.0.0.1", {"alice", "pts/0", "10.0.0.1"}},
      // a tab inside a field is not a separator
      {ModeTabular, "", "a\tb c", {"a\tb", "c"}},
      {ModeTabular, ":", "a:b c", {"a:b", "c"}},
      {ModeSeparator, ",", "x, y,,z ", {"x", "y", "z"}},
      {ModeSeparator, ":", "", {}},
  };
  modeHandlerFactoryImpl factory;
  for (const Case& c : cases) {
    auto handler = factory.GetModeHandler(c.mode);
    ASSERT_NE(handler, nullptr);
    Config config{c.mode, false, 0, c.sep};
    EXPECT_EQ(handler->HandleLine(c.line, config).Values, c.want) << c.mode << " " << c.line;
  }
  EXPECT_EQ(factory.GetModeHandler(0), nullptr);
  EXPECT_EQ(factory.GetModeHandler(31), nullptr);
}

}  // namespace
}  // namespace common::procParser
