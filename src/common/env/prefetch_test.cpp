#include "common/env/prefetch.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "common/env/testing.h"

namespace common::env {
namespace {

using testing::FakeEnv;

// Answers every command line of the tests with "out:" and the line, except
// "fails", which fails; the two "block" lines wait until released.
std::shared_ptr<FakeEnv> Base() {
  auto env = std::make_shared<FakeEnv>();
  for (const char* line : {"block a", "block b", "x", "y", "never asked"}) {
    env->commands[line] = {std::string("out:") + line, nullptr};
  }
  env->commands["fails"] = {"", common::exception::MakeError("boom\n")};
  env->held = {"block a", "block b"};
  env->exeDir = "/exe";
  env->files["/etc/group"] = "sudo:x:27:alice\n";
  return env;
}

TEST(PrefetchingEnvTest, StartedCommandsRunSideBySideAndHandOverTheirResultOnce) {
  auto base = Base();
  PrefetchingEnv env(base);
  env.Prefetch({"block a", "block b", "fails"});
  base->WaitInFlight(2);
  base->Release();

  EXPECT_EQ(env.ExecuteBash("block b"), std::make_pair(std::string("out:block b"), Error()));
  auto [out, err] = env.ExecuteBash("fails");
  EXPECT_EQ(out, "");
  ASSERT_NE(err, nullptr);
  EXPECT_EQ(err->Message(), "boom\n");
  EXPECT_EQ(env.ExecuteBash("block a").first, "out:block a");
  EXPECT_GE(base->MaxInFlight(), 2);
  // Each started command ran once; asking again runs it anew.
  EXPECT_EQ(base->Runs("block a"), 1);
  EXPECT_EQ(env.ExecuteBash("block a").first, "out:block a");
  EXPECT_EQ(base->Runs("block a"), 2);
}

TEST(PrefetchingEnvTest, CommandsNotStartedAndOtherOperationsGoStraightThrough) {
  auto base = Base();
  PrefetchingEnv env(base);
  env.Prefetch({"x", "x"});
  EXPECT_EQ(env.ExecuteBash("y").first, "out:y");
  EXPECT_EQ(env.ExecuteBash("x").first, "out:x");
  EXPECT_EQ(base->Runs("x"), 1);
  EXPECT_EQ(env.GetExeDir().first, "/exe");
  std::string text;
  auto [stream, err] = env.GetFileReader("/etc/group");
  ASSERT_NE(stream, nullptr);
  ASSERT_EQ(io::ReadAll(*stream, text), nullptr);
  EXPECT_EQ(text, "sudo:x:27:alice\n");
}

// A started line is the run of `bash -c <line>`, however it is asked for:
// through the reader its output comes untrimmed, through ExecuteBash trimmed.
// The same words under another program are no started run.
TEST(PrefetchingEnvTest, StartedLineIsHandedOverToTheReaderAndToExecuteBash) {
  auto base = Base();
  base->commands["pad"] = {" out:pad \n", nullptr};
  base->programs[{"sh", "-c", "pad"}] = {"sh\n", nullptr};
  PrefetchingEnv env(base);

  env.Prefetch({"pad"});
  auto [stream, err] = env.GetCommandReader("bash", {"-c", "pad"});
  ASSERT_EQ(err, nullptr);
  ASSERT_NE(stream, nullptr);
  std::string text;
  ASSERT_EQ(io::ReadAll(*stream, text), nullptr);
  EXPECT_EQ(text, " out:pad \n");
  EXPECT_EQ(base->Runs("pad"), 1);

  env.Prefetch({"pad"});
  auto [other, otherErr] = env.GetCommandReader("sh", {"-c", "pad"});
  ASSERT_EQ(otherErr, nullptr);
  text.clear();
  ASSERT_EQ(io::ReadAll(*other, text), nullptr);
  EXPECT_EQ(text, "sh\n");
  EXPECT_EQ(env.ExecuteBash("pad"), std::make_pair(std::string("out:pad"), Error()));
  EXPECT_EQ(base->Runs("pad"), 2);
}

TEST(PrefetchingEnvTest, UnclaimedRunsAreWaitedForOnDestruction) {
  auto base = Base();
  {
    PrefetchingEnv env(base);
    env.Prefetch({"never asked"});
  }
  EXPECT_EQ(base->Runs("never asked"), 1);
}

}  // namespace
}  // namespace common::env
