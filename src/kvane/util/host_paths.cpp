#include "kvane/util/host_paths.h"

#include <cstdlib>

namespace kvane::util {

HostPaths HostPathsFrom(const std::function<const char*(const char*)>& lookup) {
  auto get = [&](const char* name) {
    const char* value = lookup(name);
    return std::string(value ? value : "");
  };
  return HostPaths{get("HOST_VAR"), get("HOST_RUN"), get("HOST_ETC"), get("HOST_PROC")};
}

const HostPaths& ProcessHostPaths() {
  static const HostPaths paths = HostPathsFrom([](const char* name) { return std::getenv(name); });
  return paths;
}

std::string GroupFilePath(const HostPaths& paths) {
  return paths.Etc.empty() ? "/etc/group" : paths.Etc + "/group";
}

std::string ProcDir(const HostPaths& paths) { return paths.Proc.empty() ? "/proc" : paths.Proc; }

std::string KernelStatPath(const HostPaths& paths) { return ProcDir(paths) + "/stat"; }

std::string UtmpPath(const HostPaths& paths) {
  if (!paths.Run.empty()) return paths.Run + "/utmp";
  return (paths.Var.empty() ? std::string("/var") : paths.Var) + "/run/utmp";
}

std::string LogindSessionsDir(const HostPaths& paths) {
  if (!paths.Run.empty()) return paths.Run + "/systemd/sessions";
  if (!paths.Var.empty()) return paths.Var + "/run/systemd/sessions";
  return "/run/systemd/sessions";
}

}  // namespace kvane::util
