/*
 * Keeps the process's argument list in a function-local static that SetArgs fills. ProcessName and
 * InvocationPath each derive their value from it once, on their first call, and keep it for the
 * rest of the process, so SetArgs has to run before either of them is first called. Hostname
 * caches a successful gethostname result. CleanPath and DirName normalize slash-separated paths as
 * text alone, without touching the file system.
 */
#include "common/runtime/util/process.h"

#include <unistd.h>

#include <climits>

namespace common::runtime::util {
namespace {

std::vector<std::string>& ArgStore() {
  static std::vector<std::string> args;
  return args;
}

std::string& CachedHost() {
  static std::string host;
  return host;
}

}  // namespace

void SetArgs(int argc, char** argv) {
  std::vector<std::string> args;
  args.reserve(static_cast<size_t>(argc));
  // A null argv entry is stored as an empty string.
  for (int i = 0; i < argc; ++i) args.emplace_back(argv[i] ? argv[i] : "");
  SetArgs(std::move(args));
}

void SetArgs(std::vector<std::string> args) { ArgStore() = std::move(args); }

const std::vector<std::string>& CommandLine() { return ArgStore(); }

const std::string& ProcessName() {
  static const std::string name = [] {
    const auto& args = CommandLine();
    if (args.empty() || args[0].empty()) return std::string("kelvane-plugin");
    auto pos = args[0].find_last_of('/');
    return pos == std::string::npos ? args[0] : args[0].substr(pos + 1);
  }();
  return name;
}

const std::string& InvocationPath() {
  static const std::string dir =
      CommandLine().empty() ? std::string(".") : DirName(CommandLine()[0]);
  return dir;
}

std::string Hostname(const std::string& fallback) {
  std::string& cached = CachedHost();
  // Only a non-empty name is cached, so after a failure each call asks gethostname again and
  // returns fallback.
  if (!cached.empty()) return cached;
  char buf[HOST_NAME_MAX + 1] = {};
  // Passing one byte less than the buffer keeps its last zero, so the name stays terminated even
  // if it is cut short.
  if (gethostname(buf, sizeof buf - 1) != 0 || buf[0] == '\0') return fallback;
  cached = buf;
  return cached;
}

std::string CleanPath(const std::string& path) {
  if (path.empty()) return ".";
  bool rooted = path[0] == '/';
  std::vector<std::string> parts;
  size_t i = 0;
  while (i < path.size()) {
    size_t j = path.find('/', i);
    if (j == std::string::npos) j = path.size();
    std::string part = path.substr(i, j - i);
    i = j + 1;
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      // A ".." cancels the part before it unless that part is itself "..". A rooted path drops a
      // ".." at the root ("/../x" becomes "/x"), while a relative one keeps it: "a/../../b"
      // becomes "../b".
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
      } else if (!rooted) {
        parts.push_back(part);
      }
      continue;
    }
    parts.push_back(part);
  }
  std::string out = rooted ? "/" : "";
  for (size_t k = 0; k < parts.size(); ++k) {
    if (k) out += '/';
    out += parts[k];
  }
  // Paths that cancel out completely, such as "a/..", give ".".
  return out.empty() ? "." : out;
}

std::string DirName(const std::string& path) {
  auto pos = path.find_last_of('/');
  if (pos == std::string::npos) return ".";
  // The last slash is kept in the substring, so "/tool" gives "/" and not an empty path, and
  // "/usr/bin/tool" gives "/usr/bin".
  return CleanPath(path.substr(0, pos + 1));
}

}  // namespace common::runtime::util
