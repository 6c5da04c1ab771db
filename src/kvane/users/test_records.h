#pragma once

// utmp records and scratch directories for the session-source tests.

#include <gtest/gtest.h>
#include <stdlib.h>
#include <utmp.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace kvane::users::testing {

// One utmp record in the C library's layout. Texts are copied with strncpy,
// so a text as wide as its field carries no closing zero byte.
inline std::string Record(short type, const char* user, const char* line, const char* host,
                          int32_t start, int32_t pid = 4242) {
  struct utmp u;
  std::memset(&u, 0, sizeof u);
  u.ut_type = type;
  u.ut_pid = pid;
  std::strncpy(u.ut_user, user, sizeof u.ut_user);
  std::strncpy(u.ut_line, line, sizeof u.ut_line);
  std::strncpy(u.ut_host, host, sizeof u.ut_host);
  u.ut_tv.tv_sec = start;
  return std::string(reinterpret_cast<const char*>(&u), sizeof u);
}

// A fresh directory that is removed with everything in it at the end of scope.
class ScratchDir {
 public:
  ScratchDir() {
    std::string pattern = ::testing::TempDir() + "kelvane-users-XXXXXX";
    if (::mkdtemp(pattern.data()) == nullptr) ADD_FAILURE() << "mkdtemp failed";
    path_ = pattern;
  }
  ~ScratchDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;
  const std::string& path() const { return path_; }
  // Writes bytes to the file at the relative path, creating its directories.
  std::string Write(const std::string& relative, const std::string& bytes) const {
    std::filesystem::path p = std::filesystem::path(path_) / relative;
    std::filesystem::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << bytes;
    return p.string();
  }

 private:
  std::string path_;
};

// A process table under a scratch directory, laid out as /proc is.
class FakeProc {
 public:
  // A process with its controlling terminal, its cgroup path and children.
  void Add(int32_t pid, const std::string& command, uint32_t tty, const std::string& cgroupPath,
           const std::vector<int32_t>& children = {}) const {
    const std::string p = std::to_string(pid);
    dir_.Write(p + "/stat", p + " (" + command + ") S 1 " + p + " " + p + " " +
                                std::to_string(tty) + " " + p + " 4194560 100 0 0 0\n");
    dir_.Write(p + "/cgroup", "0::" + cgroupPath + "\n");
    std::string list;
    for (int32_t child : children) list += std::to_string(child) + " ";
    dir_.Write(p + "/task/" + p + "/children", list);
  }
  const std::string& path() const { return dir_.path(); }

 private:
  ScratchDir dir_;
};

}  // namespace kvane::users::testing
