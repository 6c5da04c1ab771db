#pragma once

// The Env of tests: answers from tables instead of running or opening
// anything, and records what it was asked.

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "common/env/env.h"
#include "common/exception/error.h"
#include "common/io/stream.h"

namespace common::env::testing {

// What a command gives back: its standard output and its error.
struct BashAnswer {
  std::string output;
  common::exception::Error err;
};

// A `bash -c` command line (ExecuteBash) is answered from `commands`; one not
// in the table fails as a missing command would ("exit status 127"), and so
// does a program GetCommandReader does not find in `programs`. GetFileReader
// opens the text of `files`, or the stream `openFile` gives when it is set; a
// path in neither fails with ENOENT. Set the tables before the first call;
// calls may then come from several threads at once. A command line in `held`
// waits, once started, until Release(), so a test can show that runs were in
// flight side by side.
class FakeEnv : public Env {
 public:
  std::map<std::string, BashAnswer> commands;
  std::map<std::string, std::string> files;
  std::function<Stream(const std::string& path)> openFile;
  std::set<std::string> held;
  // Any other run answers from `programs`, keyed by the program's name
  // followed by its arguments.
  std::map<std::vector<std::string>, BashAnswer> programs;
  std::string exeDir = "/";

  // Every command line run and every path opened, in order. Read them once
  // the runs are over.
  std::vector<std::string> ran;
  std::vector<std::string> opened;

  // A `bash -c` run (ExecuteBash is one) is recorded and answered as its
  // command line; any other run as its words joined by one blank.
  std::pair<Stream, common::exception::Error> GetCommandReader(
      const std::string& name, const std::vector<std::string>& args) override {
    const bool bash = name == "bash" && args.size() == 2 && args[0] == "-c";
    std::vector<std::string> argv{name};
    argv.insert(argv.end(), args.begin(), args.end());
    std::string line;
    if (bash) {
      line = args[1];
    } else {
      for (const std::string& a : argv) line += (line.empty() ? "" : " ") + a;
    }
    {
      std::unique_lock lock(mu_);
      ran.push_back(line);
      ++inFlight_;
      maxInFlight_ = std::max(maxInFlight_, inFlight_);
      cv_.notify_all();
      if (held.count(line)) cv_.wait(lock, [&] { return released_; });
      --inFlight_;
    }
    const BashAnswer* answer = nullptr;
    if (bash) {
      auto it = commands.find(line);
      if (it != commands.end()) answer = &it->second;
    } else {
      auto it = programs.find(argv);
      if (it != programs.end()) answer = &it->second;
    }
    if (!answer) {
      return {common::io::NewStringReader(""), common::exception::MakeError("exit status 127")};
    }
    return {common::io::NewStringReader(answer->output), answer->err};
  }
  std::pair<Stream, common::exception::Error> GetDirectoryFileCount(
      const std::string&, const std::vector<std::vector<std::string>>&) override {
    return {common::io::NewStringReader(""), nullptr};
  }
  std::pair<std::string, common::exception::Error> GetExeDir() override {
    return {exeDir, nullptr};
  }
  std::pair<Stream, common::exception::Error> GetFileReader(const std::string& path) override {
    {
      std::lock_guard lock(mu_);
      opened.push_back(path);
    }
    if (openFile) return {openFile(path), nullptr};
    auto it = files.find(path);
    if (it == files.end()) return {nullptr, common::exception::MakeOsError("open", path, ENOENT)};
    return {common::io::NewStringReader(it->second), nullptr};
  }

  // How often command has been run so far.
  int Runs(const std::string& command) {
    std::lock_guard lock(mu_);
    int n = 0;
    for (const auto& c : ran) n += c == command;
    return n;
  }
  // Waits until n runs are in flight at once.
  void WaitInFlight(int n) {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return inFlight_ >= n; });
  }
  // Lets the held runs, and every later one, finish.
  void Release() {
    std::lock_guard lock(mu_);
    released_ = true;
    cv_.notify_all();
  }
  // The most runs that were in flight at once.
  int MaxInFlight() {
    std::lock_guard lock(mu_);
    return maxInFlight_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int inFlight_ = 0;
  int maxInFlight_ = 0;
  bool released_ = false;
};

}  // namespace common::env::testing
