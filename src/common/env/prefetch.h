#pragma once

#include <map>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "common/env/env.h"

namespace common::env {

// An Env that can start `bash -c` command lines ahead of time, each on its own
// thread through the wrapped Env, so that commands a caller will need one
// after the other run side by side. Running a started command line (through
// ExecuteBash or GetCommandReader("bash", {"-c", line})) waits for that run
// and hands over its result, once; everything else (and a command line asked
// for a second time) goes to the wrapped Env when asked.
// Each child still gets empty input and its own captured output; only when
// it starts changes.
class PrefetchingEnv : public Env {
 public:
  explicit PrefetchingEnv(std::shared_ptr<Env> base);
  ~PrefetchingEnv() override;
  PrefetchingEnv(const PrefetchingEnv&) = delete;
  PrefetchingEnv& operator=(const PrefetchingEnv&) = delete;

  // Starts each command line that is not already running. A thread that
  // cannot be started leaves its command to be run when asked.
  void Prefetch(const std::vector<std::string>& commandLines);

  [[nodiscard]] std::pair<Stream, Error> GetCommandReader(
      const std::string& name, const std::vector<std::string>& args) override;
  [[nodiscard]] std::pair<Stream, Error> GetDirectoryFileCount(
      const std::string& pathTemplate,
      const std::vector<std::vector<std::string>>& columns) override;
  [[nodiscard]] std::pair<std::string, Error> GetExeDir() override;
  [[nodiscard]] std::pair<Stream, Error> GetFileReader(const std::string& path) override;

 private:
  struct Pending {
    std::thread worker;
    std::pair<Stream, Error> result;
  };

  std::shared_ptr<Env> base_;
  std::map<std::string, std::unique_ptr<Pending>> pending_;
};

}  // namespace common::env
