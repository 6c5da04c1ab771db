#include "common/runtime/logger/caller.h"

#include <gtest/gtest.h>

namespace common::runtime::logger {
namespace {

// Source names beside the logger's own (this test sits in its directory).
std::string Beside(const char* name) {
  std::string self = __FILE__;
  return self.substr(0, self.find_last_of('/') + 1) + name;
}

TEST(CallerTest, LoggerSourcesAreTheModuleFilesWithoutTests) {
  EXPECT_TRUE(IsLoggerSource(Beside("logger.cpp")));
  EXPECT_TRUE(IsLoggerSource(Beside("caller.cpp")));
  EXPECT_FALSE(IsLoggerSource(Beside("logger_test.cpp")));
  EXPECT_FALSE(IsLoggerSource(Beside("sub/x.cpp")));
  EXPECT_FALSE(IsLoggerSource("/elsewhere/logger.cpp"));
  EXPECT_FALSE(IsLoggerSource(""));
}

TEST(CallerTest, OuterFrameCountsFromTheCallSite) {
  const std::source_location site = std::source_location::current();
  const std::string here = site.file_name();
  const int line = static_cast<int>(site.line());
  // Innermost first: a frame of the stack walk itself, the logger, the call
  // site, its callers.
  const std::vector<StackFrame> frames = {
      {"/src/common/exception/exception.cpp", 5},
      {Beside("caller.cpp"), 10},
      {Beside("logger.cpp"), 20},
      {Beside("logger.cpp"), 30},
      {here, line},
      {"/src/msgl/wrapper.cpp", 40},
      {"", 0},
      {"/src/main/main.cpp", 50},
  };
  struct Case {
    int depth;
    const char* file;
    int line;
  } cases[] = {
      {1, "/src/msgl/wrapper.cpp", 40},
      {3, "/src/main/main.cpp", 50},
      {-1, nullptr, 30},  // inwards, into the logger
      {2, nullptr, 0},    // unresolved frame
      {4, nullptr, 0},    // past the outermost frame
      {-5, nullptr, 0},
  };
  for (const auto& c : cases) {
    const StackFrame* f = OuterFrame(frames, site, c.depth);
    if (c.line == 0) {
      EXPECT_EQ(f, nullptr) << c.depth;
      continue;
    }
    ASSERT_NE(f, nullptr) << c.depth;
    EXPECT_EQ(f->line, c.line) << c.depth;
    if (c.file) {
      EXPECT_EQ(f->file, c.file);
    }
  }
}

TEST(CallerTest, AMissingCallSiteFrameCountsAsItsCaller) {
  const std::source_location site = std::source_location::current();
  // The wrapper holding the call site jumped into the logger (tail call), so
  // the first frame past the logger is already the wrapper's caller.
  const std::vector<StackFrame> frames = {{Beside("caller.cpp"), 10},
                                          {Beside("logger.cpp"), 20},
                                          {"/src/msgl/caller.cpp", 7},
                                          {"/src/main/main.cpp", 50}};
  const StackFrame* f = OuterFrame(frames, site, 1);
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(f->file, "/src/msgl/caller.cpp");
  f = OuterFrame(frames, site, 2);
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(f->file, "/src/main/main.cpp");
  EXPECT_EQ(OuterFrame({{Beside("logger.cpp"), 1}}, site, 1), nullptr);
}

TEST(CallerTest, TrimmedPathKeepsTheLastTwoElements) {
  struct Case {
    const char* path;
    const char* want;
  } cases[] = {{"/build/src/msgl/listener.cpp", "msgl/listener.cpp"},
               {"pkg/file.cpp", "pkg/file.cpp"},
               {"file.cpp", "file.cpp"},
               {"/a/b.cpp", "/a/b.cpp"},
               {"", ""}};
  for (const auto& c : cases) EXPECT_EQ(TrimmedPath(c.path), c.want) << c.path;
}

}  // namespace
}  // namespace common::runtime::logger
