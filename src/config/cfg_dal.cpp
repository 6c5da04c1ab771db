#include "config/cfg_dal.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <thread>

#include <nlohmann/json.hpp>

#include "common/exception/exception.h"
#include "config/cfg_fields.h"

namespace config {
namespace {

using common::exception::MakeError;
using common::exception::MakeOsError;
using common::exception::New;

bool IsBlank(const std::string& s) {
  return s.find_first_not_of(" \t\n\v\f\r") == std::string::npos;
}

// Gives a lock file just created its mode whatever the umask, and the
// configuration file's owner and group. Only a privileged process may give a
// file away; otherwise the group alone is tried (an owner may pass a file to
// a group of its own), and failing that the lock stays the process's, as
// readable as its mode says. Best effort: the lock works either way.
void GiveLockAway(int fd, const std::string& config_path) {
  (void)::fchmod(fd, kLockFileMode);
  struct stat cfg {};
  if (::stat(config_path.c_str(), &cfg) != 0) return;
  if (::fchown(fd, cfg.st_uid, cfg.st_gid) == 0) return;
  // Fortified builds warn about an unused result even through a cast to void.
  [[maybe_unused]] const int group_given = ::fchown(fd, static_cast<uid_t>(-1), cfg.st_gid);
}

class cfgDalDependencies : public CfgDalDependencies {
 public:
  std::shared_ptr<common::json::DeserializerJSON> GetDeserializerJSON() override {
    return common::json::FactoryJSONImpl().GetDeserializerJSON();
  }
  std::shared_ptr<common::json::SerializerJSON> GetSerializerJSON() override {
    return common::json::FactoryJSONImpl().GetSerializerJSON();
  }
  common::clar::ServiceInit* GetServiceInit() override {
    return common::clar::ServiceInitFactoryImpl().GetServiceInit();
  }
};

// flock needs no more than a read descriptor, so an existing lock file is
// opened read-only (it may be read-only to this process, or on a read-only
// file system that still holds a writable configuration elsewhere). A missing
// one is created 0644 and given the configuration file's owner and group where
// the process may (see GiveLockAway), so a lock file that a run as root made
// does not lock the configuration's own user out of every later update. A
// symbolic link, also a dangling one, is refused rather than followed, and
// O_NONBLOCK keeps a FIFO planted at the path from stalling the open.
std::pair<int, Error> OpenLockFile(const std::string& path, const std::string& config_path) {
  for (int attempt = 0; attempt < 5; ++attempt) {
    int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0 && errno == ENOENT) {
      fd = ::open(path.c_str(), O_RDONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC,
                  kLockFileMode);
      // EEXIST: another updater created it first, or a dangling link is in
      // the way; the next read-only open tells which.
      if (fd < 0 && errno == EEXIST) continue;
      if (fd >= 0) GiveLockAway(fd, config_path);
    }
    if (fd < 0) {
      int e = errno;
      struct stat st {};
      if (e == ELOOP && ::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) {
        return {-1, MakeError("open " + path + ": the lock file is a symbolic link, not followed")};
      }
      return {-1, MakeOsError("open", path, e)};
    }
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
      ::close(fd);
      return {-1, MakeError("open " + path + ": the lock file is not a regular file")};
    }
    return {fd, nullptr};
  }
  return {-1, MakeError("open " + path + ": the lock file keeps appearing and vanishing")};
}

// Takes the exclusive lock, waiting for the updater that holds it at most
// kLockWait and never past the run's deadline; a stop signal ends the wait at
// once, since the wait sleeps in poll on the stop descriptor.
Error WaitForLock(int fd, const std::string& path, const common::io::RunBounds& run) {
  const auto start = common::io::Clock::now();
  const auto own = common::io::DeadlineAfter(start, kLockWait);
  const bool runFirst = run.Deadline < own;
  const auto deadline = runFirst ? run.Deadline : own;
  auto pause = std::chrono::milliseconds(1);
  for (;;) {
    if (::flock(fd, LOCK_EX | LOCK_NB) == 0) return nullptr;
    if (errno != EWOULDBLOCK && errno != EINTR) return MakeOsError("flock", path, errno);
    if (Error stop = common::io::StopError(run.StopFd)) {
      return MakeError("flock " + path +
                       ": waiting for another update's lock ended: " + stop->Message());
    }
    auto now = common::io::Clock::now();
    if (now >= deadline) {
      if (runFirst) {
        return MakeError("flock " + path +
                         ": the configuration is still locked by another update at the run's "
                         "deadline");
      }
      return MakeError("flock " + path +
                       ": the configuration is still locked by another update after " +
                       std::to_string(kLockWait.count()) + " s");
    }
    const auto wait = std::min<common::io::Clock::duration>(pause, deadline - now);
    const int millis = common::io::PollMillis(now + wait, now);
    if (run.StopFd >= 0) {
      pollfd p = {run.StopFd, POLLIN, 0};
      (void)::poll(&p, 1, millis);
    } else {
      std::this_thread::sleep_for(wait);
    }
    pause = std::min(pause * 2, std::chrono::milliseconds(50));
  }
}

// Whether this process may write the configuration file itself, judged with
// its effective ids as open would. A file the operator made read-only to the
// agent (root's, mode 0644) stays as it is even where the directory would let
// a rename replace it. A missing file is left to the writer.
Error CheckWritable(const std::string& path) {
  if (::faccessat(AT_FDCWD, path.c_str(), W_OK, AT_EACCESS) == 0) return nullptr;
  const int e = errno;
  if (e == ENOENT) return nullptr;
  return MakeError("configuration file " + path + " is not writable by this process (" +
                   std::strerror(e) + "); it is left as it is");
}

class fileLock : public ConfigLock {
 public:
  explicit fileLock(int fd) : fd_(fd) {}
  ~fileLock() override { ::close(fd_); }  // closing the only descriptor releases the lock

 private:
  int fd_;
};

class cfgDal : public CfgDal {
 public:
  explicit cfgDal(std::shared_ptr<CfgDalDependencies> deps) : deps_(std::move(deps)) {}

  // The checksum file is never read or written through a symbolic link: its
  // name is known and its directory may be shared, and a planted link would
  // otherwise have every report read, or replace, a file of someone's choice.
  std::pair<model::ChecksumConfig, Error> GetCheckSumConfig() override {
    model::ChecksumConfig checksum;
    Error err = deps_->GetDeserializerJSON()->ReadFile(&checksum, ChecksumPath(ConfigPath()),
                                                       common::json::Links::kRefuse);
    return {checksum, err};
  }

  std::pair<nlohmann::json, Error> GetKvanePluginConfMap() override {
    nlohmann::json map = nlohmann::json::object();
    Error err = deps_->GetDeserializerJSON()->ReadFile(&map, MapPath());
    return {std::move(map), err};
  }

  std::pair<model::KvanePluginConfig, Error> GetKvanePluginConfig() override {
    model::KvanePluginConfig cfg;
    Error err = deps_->GetDeserializerJSON()->ReadFile(&cfg, ConfigPath());
    return {cfg, err};
  }

  Error SetChecksumConfig(const model::ChecksumConfig& checksum) override {
    std::string path = ChecksumPath(ConfigPath());
    if (IsBlank(path)) return MakeError("Unable to locate checksum file");
    auto writer = deps_->GetSerializerJSON();
    // Checksum writers take no lock, so only temporary files too old to
    // belong to a write still under way are removed.
    writer->RemoveTempFiles(path, common::json::Links::kRefuse, kStaleChecksumTempAge);
    return writer->WriteFile(path, checksum, common::json::Links::kRefuse);
  }

  // Judged twice: before anything is written, and again right before the
  // rename, so that an operator who makes the file read-only to this process
  // while the update is written still has the last word.
  Error SetKvanePluginMap(const nlohmann::json& map) override {
    const std::string path = MapPath();
    auto writable = [&path]() -> Error {
      if (Error err = CheckWritable(path)) return New(kErrKelvanePluginConfigReadOnly, err);
      return nullptr;
    };
    if (Error err = writable()) return err;
    return deps_->GetSerializerJSON()->WriteFile(path, map, common::json::Links::kFollow, writable);
  }

  std::pair<std::unique_ptr<ConfigLock>, Error> LockKvanePluginMap(
      const common::io::RunBounds& run) override {
    std::string path = LockPath(MapPath());
    auto [fd, err] = OpenLockFile(path, MapPath());
    if (err) return {nullptr, New(kErrKelvanePluginConfigLock, err)};
    if (Error ferr = WaitForLock(fd, path, run)) {
      ::close(fd);
      return {nullptr, New(kErrKelvanePluginConfigLock, ferr)};
    }
    // Every writer of the configuration holds this lock, so whatever
    // temporary file of it is left now belongs to an update that died.
    deps_->GetSerializerJSON()->RemoveTempFiles(MapPath(), common::json::Links::kFollow,
                                                std::chrono::seconds(0));
    return {std::make_unique<fileLock>(fd), nullptr};
  }

 private:
  std::string ConfigPath() { return deps_->GetServiceInit()->GetConfigPath(); }
  // The map operations fall back to the default name in the working directory.
  std::string MapPath() {
    std::string path = ConfigPath();
    return path.empty() ? kConfigFileName : path;
  }

  std::shared_ptr<CfgDalDependencies> deps_;
};

}  // namespace

std::shared_ptr<CfgDalDependencies> NewCfgDalDependencies() {
  return std::make_shared<cfgDalDependencies>();
}

std::shared_ptr<CfgDal> NewCfgDal(std::shared_ptr<CfgDalDependencies> deps) {
  return std::make_shared<cfgDal>(std::move(deps));
}

std::string ChecksumPath(const std::string& config_path) {
  if (IsBlank(config_path)) return config_path;
  // Only the file name is looked at: a directory named like the configuration
  // file must not move the checksum into another directory.
  const auto slash = config_path.rfind('/');
  const std::string dir =
      slash == std::string::npos ? std::string() : config_path.substr(0, slash + 1);
  const std::string base = config_path.substr(dir.size());
  const std::string from = kConfigFileName;
  if (auto pos = base.find(from); pos != std::string::npos) {
    return dir + base.substr(0, pos) + kChecksumFileName + base.substr(pos + from.size());
  }
  std::string path = dir + kChecksumFileName;
  // A configuration that itself carries the checksum file's name.
  if (path == config_path) path += ".checksum";
  return path;
}

std::string LockPath(const std::string& config_path) { return config_path + ".lock"; }

}  // namespace config
