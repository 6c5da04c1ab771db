#include "kvane/users/sessions.h"

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "common/runtime/util/format.h"
#include "kvane/users/logind.h"
#include "kvane/util/host_file.h"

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
  struct Look {
    std::string target;  // empty: no absolute link
    bool ownVar = false;
  };
  // The host's directories are looked at on the host reads' helper, as its
  // files are read: a stat may block in a hung file system as a read may.
  auto look = std::make_shared<Look>();
  if (Error cut = kvane::util::RunHostCall(
          kvane::util::ProcessHostReading(), "stat", run, [look, run, var = paths.Var] {
            char target[4096];
            const ssize_t n = ::readlink(run.c_str(), target, sizeof target - 1);
            if (n <= 0 || target[0] != '/') return;
            look->target.assign(target, static_cast<size_t>(n));
            look->ownVar = SameDirectory(var, "/var");
          })) {
    return cut;
  }
  // HOST_VAR=/var on the host itself: the link means what it says.
  if (look->target.empty() || look->ownVar) return nullptr;
  return common::runtime::util::Errorf(
      "%s is a link to %s, which leads outside the host's /var mounted at HOST_VAR=%s and "
      "would show this container's sessions; set HOST_RUN to where the host's /run is mounted",
      {run, look->target, paths.Var});
}

bool ProcessGone(int32_t pid, const kvane::util::HostPaths& paths) {
  if (pid <= 0) return false;
  if (!paths.Proc.empty()) {
    const std::string entry = paths.Proc + "/" + std::to_string(pid);
    auto gone = std::make_shared<bool>(false);
    // A look cut short by the run's end tells nothing: the session stays.
    if (kvane::util::RunHostCall(kvane::util::ProcessHostReading(), "stat", entry, [gone, entry] {
          struct stat st;
          *gone = ::stat(entry.c_str(), &st) != 0 && errno == ENOENT;
        })) {
      return false;
    }
    return *gone;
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
