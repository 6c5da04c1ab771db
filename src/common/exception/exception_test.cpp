/*
 * Tests coded errors made by New: the code, inner error and data accessors, the short (%v) and
 * detailed (%+v) printed forms, the 32-frame cap on captured stacks, and that a thrown Failure
 * keeps the stack of the place that made it. Frames are counted by the "\n\t\t" that opens each
 * function line, and noinline helpers give the frames known names to search for in the text.
 */
#include "common/exception/exception.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <functional>

#include "common/runtime/util/format.h"

namespace common::exception {
namespace {

using runtime::util::Sprintf;

// Counts frames by each "\n\t\t" in the text; a frame at the very start of the text has no newline
// before it and is not counted. For "Alone\n\t\tf\n\tx.cpp:3\n" this gives 1.
int CountFrames(const std::string& text) {
  int frames = 0;
  for (size_t pos = text.find("\n\t\t"); pos != std::string::npos;
       pos = text.find("\n\t\t", pos + 1)) {
    ++frames;
  }
  return frames;
}

// Kept out of line so that it has a frame of its own whose name the printed stack must show.
__attribute__((noinline)) Error MakeHere() {
  return New("JSONFileNotFound", MakeOsError("open", "/x", ENOENT));
}

TEST(ExceptionTest, CodeInnerAndData) {
  Error err = MakeHere();
  auto* coded = dynamic_cast<const Exception*>(err.get());
  ASSERT_NE(coded, nullptr);
  EXPECT_EQ(err->Message(), "JSONFileNotFound");
  EXPECT_EQ(coded->GetErrorCode(), "JSONFileNotFound");
  EXPECT_EQ(coded->GetInnerError()->Message(), "open /x: No such file or directory");
  EXPECT_EQ(coded->GetData(), nullptr);
  EXPECT_EQ(CodeOf(err), "JSONFileNotFound");
  // A plain error has no code, so CodeOf falls back to its message.
  EXPECT_EQ(CodeOf(MakeError("plain")), "plain");
}

TEST(ExceptionTest, ValueFormShowsOneFrameNamingTheCaller) {
  Error err = MakeHere();
  // The short form prints the code, then only the first frame, then the inner message.
  std::string text = Sprintf("%v", {err});
  EXPECT_EQ(text.rfind("JSONFileNotFound\n\t\t", 0), 0u) << text;
  EXPECT_NE(text.find("MakeHere"), std::string::npos) << text;
  EXPECT_NE(text.find("exception_test.cpp:"), std::string::npos) << text;
  EXPECT_EQ(CountFrames(text), 1) << text;
  // inner message on its own line, then the closing line end
  EXPECT_TRUE(text.ends_with("\nopen /x: No such file or directory\n")) << text;
}

TEST(ExceptionTest, DetailedFormNestsInnerCodedErrors) {
  Error inner = New("Inner", MakeError("cause"));
  Error outer = New("Outer", inner);
  std::string text = Sprintf("%+v", {outer});
  EXPECT_EQ(text.rfind("Outer\n\t\t", 0), 0u);
  auto inner_pos = text.find("\nInner\n\t\t");
  ASSERT_NE(inner_pos, std::string::npos) << text;
  EXPECT_TRUE(text.ends_with("\ncause\n\n")) << text;
  // The detailed form prints every frame of the outer and of the inner error, so more than two
  // function lines appear.
  EXPECT_GT(CountFrames(text), 2);
}

TEST(ExceptionTest, WithoutInnerEndsAfterFrames) {
  std::string text = Sprintf("%v", {New("Alone")});
  EXPECT_EQ(CountFrames(text), 1);
  EXPECT_TRUE(text.ends_with(":" + text.substr(text.rfind(':') + 1))) << text;
  EXPECT_EQ(text.back(), '\n');
  // Three line ends: the code line, the function line and the file:line line; nothing follows when
  // there is no inner error.
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 3) << text;
}

TEST(ExceptionTest, DeepStackKeepsAtMost32Frames) {
  std::function<Error(int)> recurse = [&](int n) -> Error {
    if (n == 0) return New("Deep");
    Error e = recurse(n - 1);
    return e;
  };
  // Forty recursive calls plus the lambda and std::function frames exceed 32, so the count shows
  // the cap.
  std::string text = Sprintf("%+v", {recurse(40)});
  EXPECT_EQ(CountFrames(text), 32) << text;
}

// Out of line so that the thrower has its own named frame.
__attribute__((noinline)) void ThrowFailureHere() { throw Failure("broken"); }

__attribute__((noinline)) void CallThrower() { ThrowFailureHere(); }

// Caught after the stack has unwound, a failure still shows where it was made:
// the thrower first, then its callers.
TEST(FailureTest, StackStartsAtTheFunctionThatMadeIt) {
  std::string stack, here;
  try {
    CallThrower();
  } catch (const Failure& f) {
    EXPECT_STREQ(f.what(), "broken");
    stack = f.StackText();
    // Taken in the catch block after unwinding, to show what the catch site alone can see.
    here = CurrentStackText();
  }
  // The stack text opens directly with a frame's "\t\t", with no message line before it.
  EXPECT_EQ(stack.rfind("\t\t", 0), 0u) << stack;
  const size_t thrower = stack.find("ThrowFailureHere");
  const size_t caller = stack.find("CallThrower");
  ASSERT_NE(thrower, std::string::npos) << stack;
  ASSERT_NE(caller, std::string::npos) << stack;
  EXPECT_LT(thrower, caller) << stack;
  // The thrower's name lies before the first newline, so it is on the first line.
  EXPECT_LT(thrower, stack.find('\n')) << "the first frame is the thrower: " << stack;
  // The catch site alone knows nothing of the thrower.
  EXPECT_EQ(here.find("ThrowFailureHere"), std::string::npos) << here;
}

}  // namespace
}  // namespace common::exception
