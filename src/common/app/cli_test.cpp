#include "common/app/cli.h"

#include <gtest/gtest.h>

#include "common/exception/exception.h"

namespace common::app {
namespace {

Metadata SampleMetadata() {
  Metadata md;
  md.StringFileInfo = {"Kelvane host state plug-in", "Copyright (c) Kelvane developers",
                       "kelvane-plugin", "1.0.0.1", "Kelvane Agent Plugin"};
  md.FixedFileInfo.FileVersion = {1, 2, 3, 4};
  md.BuildSHA = std::string(40, 'a');
  return md;
}

struct Outcome {
  bool action_ran = false;
  std::vector<std::string> args;
  std::string out, err;
  bool closed = false;
  Error result;
};

Outcome RunWith(std::vector<std::string> argv) {
  Outcome o;
  io::StringWriter out, err;
  Console console{&out, &err, [&] { o.closed = true; }};
  o.result = Run(
      [&](const std::vector<std::string>& args) -> Error {
        o.action_ran = true;
        o.args = args;
        return nullptr;
      },
      argv, SampleMetadata(), console);
  o.out = out.str();
  o.err = err.str();
  return o;
}

size_t Count(const std::string& text, const std::string& word) {
  size_t n = 0;
  for (size_t pos = text.find(word); pos != std::string::npos; pos = text.find(word, pos + 1)) ++n;
  return n;
}

TEST(CliTest, DefaultActionGetsPositionalArguments) {
  struct Case {
    std::vector<std::string> argv;
    std::vector<std::string> want;
  } cases[] = {
      {{"kelvane-plugin"}, {}},
      {{"kelvane-plugin", "cfg.json"}, {"cfg.json"}},
      {{"kelvane-plugin", "cfg.json", "x.log", "more"}, {"cfg.json", "x.log", "more"}},
      {{"kelvane-plugin", "", "x.log"}, {"", "x.log"}},
      {{"kelvane-plugin", "version"}, {"version"}},
      {{"kelvane-plugin", "cfg.json", "Version"}, {"cfg.json", "Version"}},
      {{"kelvane-plugin", "cfg.json", "help"}, {"cfg.json", "help"}},
      {{}, {}},
  };
  for (const auto& c : cases) {
    Outcome o = RunWith(c.argv);
    EXPECT_TRUE(o.action_ran) << ::testing::PrintToString(c.argv);
    EXPECT_EQ(o.args, c.want) << ::testing::PrintToString(c.argv);
    EXPECT_EQ(o.result, nullptr);
    EXPECT_EQ(o.out, "");
  }
}

// The short way past the frame must hand the action exactly what the frame
// would, and must not be taken where the frame does something else.
TEST(CliTest, PositionalsOnlyAgreesWithTheFrame) {
  struct Case {
    std::vector<std::string> argv;
    bool shortWay;
  } cases[] = {
      {{"kelvane-plugin"}, true},
      {{"kelvane-plugin", "cfg.json"}, true},
      {{"kelvane-plugin", "cfg.json", "x.log", "more"}, true},
      {{"kelvane-plugin", "version"}, true},
      {{"kelvane-plugin", "VERSION"}, true},
      {{"kelvane-plugin", "cfg.json", "Version"}, true},
      {{"kelvane-plugin", "cfg.json", "help"}, true},
      {{"kelvane-plugin", "cfg.json", "-h"}, false},
      {{"kelvane-plugin", " spaced name", "a=b"}, true},
      {{"kelvane-plugin", "/etc/kelvane/cfg.json", "@file"}, true},
      {{"kelvane-plugin", "Version"}, false},
      {{"kelvane-plugin", "help"}, false},
      {{"kelvane-plugin", "h"}, false},
      {{"kelvane-plugin", "-v"}, false},
      {{"kelvane-plugin", "--"}, false},
      {{"kelvane-plugin", "-"}, false},
      {{"kelvane-plugin", "", "x.log"}, false},
      {{}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.argv));
    std::vector<std::string> args;
    ASSERT_EQ(PositionalsOnly(c.argv, args), c.shortWay);
    if (!c.shortWay) continue;
    Outcome o = RunWith(c.argv);
    EXPECT_TRUE(o.action_ran);
    EXPECT_EQ(args, o.args);
  }
}

TEST(CliTest, ActionErrorIsReturned) {
  io::StringWriter out, err;
  Error want = exception::MakeError("action failed");
  Error got = app::Run([&](const std::vector<std::string>&) { return want; }, {"p"},
                       SampleMetadata(), Console{&out, &err, nullptr});
  EXPECT_EQ(got, want);
}

TEST(CliTest, VersionCommand) {
  for (std::vector<std::string> argv : {std::vector<std::string>{"p", "Version"},
                                        std::vector<std::string>{"p", "Version", "extra"}}) {
    Outcome o = RunWith(argv);
    EXPECT_FALSE(o.action_ran);
    EXPECT_TRUE(o.closed);
    EXPECT_EQ(o.result, nullptr);
    EXPECT_EQ(
        o.out,
        R"({"name":"kelvane-plugin","file_version":"1.2.3.4","product_version":"1.0.0.1",)"
        R"("lastModifiedOn":"0001-01-01T00:00:00Z","build_sha":"aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa",)"
        R"("compiled_on":"0001-01-01T00:00:00Z","running_since":"0001-01-01T00:00:00Z"})");
  }
}

TEST(CliTest, HelpNamesTheVersionCommandOnce) {
  for (std::string word : {"help", "h", "-h", "--help"}) {
    Outcome o = RunWith({"kelvane-plugin", word});
    EXPECT_FALSE(o.action_ran) << word;
    EXPECT_EQ(o.result, nullptr) << word;
    EXPECT_EQ(Count(o.out, "\n  Version "), 1u) << word << "\n" << o.out;
    EXPECT_NE(o.out.find("Binary Version Information"), std::string::npos) << word;
    EXPECT_NE(o.out.find("Usage: kelvane-plugin [OPTIONS]"), std::string::npos) << word;
    EXPECT_NE(o.out.find("Copyright (c) Kelvane developers"), std::string::npos) << word;
  }
}

TEST(CliTest, VersionOption) {
  for (std::string word : {"-v", "--version"}) {
    Outcome o = RunWith({"kelvane-plugin", word});
    EXPECT_FALSE(o.action_ran);
    EXPECT_EQ(o.out, "kelvane-plugin version 1.0.0.1\n");
    EXPECT_EQ(o.result, nullptr);
  }
}

TEST(CliTest, UsageErrors) {
  for (std::string word : {"--bogus", "-x"}) {
    Outcome o = RunWith({"kelvane-plugin", word});
    EXPECT_FALSE(o.action_ran) << word;
    ASSERT_NE(o.result, nullptr) << word;
    EXPECT_EQ(o.out, "") << word;
    EXPECT_NE(o.err.find("Incorrect Usage"), std::string::npos) << o.err;
    EXPECT_NE(o.err.find("Usage: kelvane-plugin [OPTIONS]"), std::string::npos) << o.err;
  }
}

}  // namespace
}  // namespace common::app
