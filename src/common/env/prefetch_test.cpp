#include "common/env/prefetch.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>

namespace common::env {
namespace {

// Counts the runs of each command line; "block" waits until released, so a
// test can prove two runs were in flight at the same time.
class RecordingEnv : public Env {
 public:
  std::pair<std::string, Error> ExecuteBash(const std::string& command) override {
    std::unique_lock lock(mu_);
    ++runs_[command];
    ++in_flight_;
    max_in_flight_ = std::max(max_in_flight_, in_flight_);
    cv_.notify_all();
    if (command.rfind("block", 0) == 0) {
      cv_.wait(lock, [&] { return released_; });
    }
    --in_flight_;
    if (command == "fails") return {"", common::exception::MakeError("boom\n")};
    return {"out:" + command, nullptr};
  }
  std::pair<Stream, Error> GetCommandReader(const std::string&,
                                            const std::vector<std::string>&) override {
    return {nullptr, nullptr};
  }
  std::pair<Stream, Error> GetDirectoryFileCount(
      const std::string&, const std::vector<std::vector<std::string>>&) override {
    return {nullptr, nullptr};
  }
  std::pair<std::string, Error> GetExeDir() override { return {"/exe", nullptr}; }
  std::pair<Stream, Error> GetFileReader(const std::string& path) override {
    return {io::NewStringReader(path), nullptr};
  }

  void WaitInFlight(int n) {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return in_flight_ >= n; });
  }
  void Release() {
    std::lock_guard lock(mu_);
    released_ = true;
    cv_.notify_all();
  }
  int Runs(const std::string& command) {
    std::lock_guard lock(mu_);
    return runs_[command];
  }
  int MaxInFlight() {
    std::lock_guard lock(mu_);
    return max_in_flight_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::map<std::string, int> runs_;
  int in_flight_ = 0;
  int max_in_flight_ = 0;
  bool released_ = false;
};

TEST(PrefetchingEnvTest, StartedCommandsRunSideBySideAndHandOverTheirResultOnce) {
  auto base = std::make_shared<RecordingEnv>();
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
  auto base = std::make_shared<RecordingEnv>();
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
  EXPECT_EQ(text, "/etc/group");
}

TEST(PrefetchingEnvTest, UnclaimedRunsAreWaitedForOnDestruction) {
  auto base = std::make_shared<RecordingEnv>();
  {
    PrefetchingEnv env(base);
    env.Prefetch({"never asked"});
  }
  EXPECT_EQ(base->Runs("never asked"), 1);
}

}  // namespace
}  // namespace common::env
