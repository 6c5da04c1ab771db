#include "kvane/users/session_terminal.h"

#include <charconv>
#include <deque>
#include <utility>

#include "common/io/blocking_calls.h"
#include "common/runtime/util/format.h"
#include "kvane/util/host_file.h"

namespace kvane::users {

using common::exception::Error;

TerminalBudget::TerminalBudget(size_t files, kvane::util::HostReading reading)
    : left_(files), reading_(std::move(reading)) {}

std::optional<std::string> TerminalBudget::Read(const std::string& path) {
  if (!stopped_.empty()) return std::nullopt;
  if (Error ended = common::io::BoundsEnded(reading_.Bounds)) {
    stopped_ = ended->Message();
    return std::nullopt;
  }
  if (left_ == 0) {
    stopped_ = common::runtime::util::Sprintf("the cap of %d process files in a run was reached",
                                              {static_cast<unsigned long long>(read_)});
    return std::nullopt;
  }
  --left_;
  ++read_;
  auto [text, err] = kvane::util::ReadHostFile(path, kMaxProcFileBytes, reading_);
  if (err) {
    // A file the run's end cut short stops the look-up, not only its branch.
    if (common::io::BoundsEnded(reading_.Bounds)) stopped_ = err->Message();
    return std::nullopt;
  }
  return std::move(text);
}

std::optional<uint32_t> ParseStatTerminal(std::string_view stat) {
  const size_t close = stat.rfind(')');
  if (close == std::string_view::npos) return std::nullopt;
  std::string_view rest = stat.substr(close + 1);
  // After the command: state, ppid, pgrp, session, tty_nr.
  std::string_view field;
  for (int i = 0; i < 5; ++i) {
    const size_t start = rest.find_first_not_of(' ');
    if (start == std::string_view::npos) return std::nullopt;
    rest.remove_prefix(start);
    const size_t end = rest.find_first_of(" \n");
    field = rest.substr(0, end);
    rest.remove_prefix(field.size());
  }
  // The kernel prints the number signed; a device number is never negative.
  int64_t value = 0;
  auto [end, ec] = std::from_chars(field.data(), field.data() + field.size(), value);
  if (ec != std::errc() || end != field.data() + field.size() || value < 0 ||
      value > int64_t{UINT32_MAX}) {
    return std::nullopt;
  }
  return static_cast<uint32_t>(value);
}

std::string TerminalLine(uint32_t device) {
  // The kernel's new_encode_dev: minor bits 0-7 and 20-31, major bits 8-19.
  const uint32_t major = (device >> 8) & 0xfff;
  const uint32_t minor = (device & 0xff) | ((device >> 12) & 0xfff00);
  if (major >= 136 && major <= 143) return "pts/" + std::to_string((major - 136) * 256 + minor);
  if (major == 4 && minor >= 1 && minor < 64) return "tty" + std::to_string(minor);
  if (major == 4 && minor >= 64 && minor < 256) return "ttyS" + std::to_string(minor - 64);
  return "";
}

bool InSessionScope(std::string_view cgroup, std::string_view sessionId) {
  if (sessionId.empty()) return false;
  const std::string scope = "/session-" + std::string(sessionId) + ".scope";
  while (!cgroup.empty()) {
    const size_t end = cgroup.find('\n');
    const std::string_view line = cgroup.substr(0, end);
    cgroup.remove_prefix(end == std::string_view::npos ? cgroup.size() : end + 1);
    // "hierarchy:controllers:path"; the path may hold colons itself.
    const size_t first = line.find(':');
    const size_t second = first == std::string_view::npos ? first : line.find(':', first + 1);
    if (second == std::string_view::npos) continue;
    const std::string_view path = line.substr(second + 1);
    for (size_t at = path.find(scope); at != std::string_view::npos;
         at = path.find(scope, at + 1)) {
      const size_t after = at + scope.size();
      if (after == path.size() || path[after] == '/') return true;
    }
  }
  return false;
}

std::vector<int32_t> ParseChildren(std::string_view text) {
  std::vector<int32_t> pids;
  while (true) {
    const size_t start = text.find_first_not_of(" \n");
    if (start == std::string_view::npos) break;
    text.remove_prefix(start);
    int32_t pid = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), pid);
    if (ec != std::errc() || pid <= 0) break;
    text.remove_prefix(static_cast<size_t>(end - text.data()));
    if (!text.empty() && text.front() != ' ' && text.front() != '\n') break;
    pids.push_back(pid);
  }
  return pids;
}

std::string SessionTerminal(const std::string& procDir, const std::string& sessionId,
                            int32_t leader, TerminalBudget& budget) {
  if (leader <= 0) return "";
  const std::string leaderDir = procDir + "/" + std::to_string(leader);
  auto cgroup = budget.Read(leaderDir + "/cgroup");
  if (!cgroup || !InSessionScope(*cgroup, sessionId)) return "";

  std::deque<std::pair<int32_t, size_t>> queue{{leader, 0}};
  size_t looked = 0;
  while (!queue.empty() && looked < kMaxTerminalProcesses) {
    auto [pid, depth] = queue.front();
    queue.pop_front();
    ++looked;
    const std::string dir = procDir + "/" + std::to_string(pid);
    // A process that ended meanwhile is passed over; its children went to
    // another parent.
    if (auto stat = budget.Read(dir + "/stat")) {
      if (auto device = ParseStatTerminal(*stat); device && *device != 0) {
        std::string line = TerminalLine(*device);
        if (!line.empty()) return line;
      }
    }
    if (depth == kMaxTerminalDepth) continue;
    const std::string pidText = std::to_string(pid);
    std::string childrenPath = dir;
    childrenPath.append("/task/").append(pidText).append("/children");
    if (auto children = budget.Read(childrenPath)) {
      for (int32_t child : ParseChildren(*children)) {
        if (queue.size() + looked >= kMaxTerminalProcesses) break;
        queue.emplace_back(child, depth + 1);
      }
    }
  }
  return "";
}

}  // namespace kvane::users
