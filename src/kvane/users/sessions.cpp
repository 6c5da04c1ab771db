#include "kvane/users/sessions.h"

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "common/runtime/util/format.h"
#include "kvane/users/logind.h"

namespace kvane::users {
namespace {

bool IsMissing(const Error& err) {
  auto* os = dynamic_cast<const common::exception::OsError*>(err.get());
  return os && os->Errno() == ENOENT;
}

bool SameDirectory(const std::string& a, const std::string& b) {
  struct stat sa, sb;
  return ::stat(a.c_str(), &sa) == 0 && ::stat(b.c_str(), &sb) == 0 && sa.st_dev == sb.st_dev &&
         sa.st_ino == sb.st_ino;
}

}  // namespace

Error RunLinkOutsideHostVar(const kvane::util::HostPaths& paths) {
  if (paths.Var.empty() || !paths.Run.empty()) return nullptr;
  const std::string run = paths.Var + "/run";
  char target[4096];
  const ssize_t n = ::readlink(run.c_str(), target, sizeof target - 1);
  if (n <= 0 || target[0] != '/') return nullptr;
  target[n] = '\0';
  // HOST_VAR=/var on the host itself: the link means what it says.
  if (SameDirectory(paths.Var, "/var")) return nullptr;
  return common::runtime::util::Errorf(
      "%s is a link to %s, which leads outside the host's /var mounted at HOST_VAR=%s and "
      "would show this container's sessions; set HOST_RUN to where the host's /run is mounted",
      {run, std::string_view(target, static_cast<size_t>(n)), paths.Var});
}

bool ProcessGone(int32_t pid, const kvane::util::HostPaths& paths) {
  if (pid <= 0) return false;
  if (!paths.Proc.empty()) {
    struct stat st;
    const std::string entry = paths.Proc + "/" + std::to_string(pid);
    return ::stat(entry.c_str(), &st) != 0 && errno == ENOENT;
  }
  return ::kill(pid, 0) != 0 && errno == ESRCH;
}

std::pair<std::vector<Session>, Error> ReadSessions(const SessionSource& source,
                                                    common::runtime::logger::Log* log) {
  if (Error err = RunLinkOutsideHostVar(source.Paths)) return {{}, err};
  auto [sessions, err] = ReadUtmp(kvane::util::UtmpPath(source.Paths));
  if (IsMissing(err)) {
    auto [recorded, logindErr] = ReadLogindSessions(kvane::util::LogindSessionsDir(source.Paths),
                                                    kvane::util::ProcDir(source.Paths), log);
    if (IsMissing(logindErr)) return {{}, err};
    return {std::move(recorded), logindErr};
  }
  if (err) return {{}, err};
  if (source.SkipStaleSessions) {
    std::erase_if(sessions, [&](const Session& s) { return ProcessGone(s.Pid, source.Paths); });
  }
  return {std::move(sessions), nullptr};
}

}  // namespace kvane::users
