#pragma once

#include <string>
#include <utility>
#include <vector>

#include "common/runtime/logger/log.h"
#include "kvane/users/utmp.h"
#include "kvane/util/host_paths.h"

namespace kvane::users {

// Where the host's sessions are looked for, and which are kept.
struct SessionSource {
  kvane::util::HostPaths Paths;
  bool SkipStaleSessions = false;  // drop utmp sessions whose process is gone
};

// In a container that mounts the host's /var at HOST_VAR, "$HOST_VAR/run" is
// the host's link to /run. An absolute link resolves inside this process's
// own root, so the utmp file behind it is the container's, not the host's.
// That case (HOST_VAR set, HOST_RUN not, "$HOST_VAR/run" an absolute link,
// HOST_VAR not this process's own /var) gives an error naming HOST_RUN as the
// remedy; otherwise none.
[[nodiscard]] Error RunLinkOutsideHostVar(const kvane::util::HostPaths& paths);

// Whether the process pid is known to have ended: "$HOST_PROC/<pid>" is
// missing when HOST_PROC is set, else kill(pid, 0) fails with ESRCH. A pid of
// 0 or less is never called gone.
bool ProcessGone(int32_t pid, const kvane::util::HostPaths& paths);

// The host's login sessions: the utmp file's user processes (without the
// stale ones when asked); when there is no utmp file, the user sessions
// logind records; when neither exists, the utmp open error.
[[nodiscard]] std::pair<std::vector<Session>, Error> ReadSessions(
    const SessionSource& source, common::runtime::logger::Log* log);

}  // namespace kvane::users
