#pragma once

#include <functional>
#include <string>

namespace kvane::util {

// Where the host's files are seen from this process. On the host itself every
// member is empty; in a container each names the mount point of a host
// directory (read-only mounts of the host's /var, /run, /etc and /proc).
// Every host file a collector reads is named by one of the functions below,
// so this is the one place that knows the host's layout.
struct HostPaths {
  std::string Var{};   // HOST_VAR: stands for /var
  std::string Run{};   // HOST_RUN: stands for /run
  std::string Etc{};   // HOST_ETC: stands for /etc
  std::string Proc{};  // HOST_PROC: stands for /proc
};

// The four variables as lookup answers them (nullptr: unset); an empty value
// counts as unset.
HostPaths HostPathsFrom(const std::function<const char*(const char*)>& lookup);

// The process's environment, read on first use and kept for the life of the
// process.
const HostPaths& ProcessHostPaths();

// "$HOST_ETC/group", or "/etc/group".
std::string GroupFilePath(const HostPaths& paths);

// "$HOST_PROC", or "/proc".
std::string ProcDir(const HostPaths& paths);

// The kernel's statistics file: "stat" in ProcDir.
std::string KernelStatPath(const HostPaths& paths);

// "$HOST_RUN/utmp"; else "$HOST_VAR/run/utmp"; else "/var/run/utmp".
std::string UtmpPath(const HostPaths& paths);

// "$HOST_RUN/systemd/sessions"; else "$HOST_VAR/run/systemd/sessions"; else
// "/run/systemd/sessions". Without HOST_RUN the run directory is the one the
// utmp file is read from.
std::string LogindSessionsDir(const HostPaths& paths);

}  // namespace kvane::util
