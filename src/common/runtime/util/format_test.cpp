#include "common/runtime/util/format.h"

#include <gtest/gtest.h>

#include "common/exception/exception.h"

namespace common::runtime::util {
namespace {

struct Record : Formattable {
  void FormatTo(std::string& out, bool plus) const override { out += plus ? "{A:1}" : "{1}"; }
};

TEST(SprintfTest, Directives) {
  Record rec;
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

TEST(SprintfTest, CodedErrorAnswersOnlyStringAndValueDirectives) {
  auto err = exception::New("Code", nullptr);
  EXPECT_EQ(Sprintf("%s", {err}), "Code\n");
  EXPECT_EQ(Sprintf("%d", {err}), "");
  EXPECT_EQ(Sprintf("%v", {err}).rfind("Code\n\t\t", 0), 0u);
}

}  // namespace
}  // namespace common::runtime::util
