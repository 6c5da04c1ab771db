/*
 * Writes log data to one file and rotates it by size: when a write would pass max_bytes, the file
 * is renamed to a backup named after the current time and a fresh one is opened. A detached worker
 * thread, woken through the shared MillState, then deletes backups over the count or age limit and
 * gzips the rest. Each compression registers with a process-wide gate, so an exit hook can stop
 * new ones and wait briefly for running ones. The writer's mutex serialises writes; the worker
 * only touches files whose names carry a stamp.
 */
#include "common/runtime/logger/file_writer.h"

#include "common/runtime/logger/text_format.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "common/exception/error.h"
#include "common/io/fd.h"
#include "common/runtime/util/format.h"

namespace common::runtime::logger {
namespace {

constexpr std::string_view kCompressSuffix = ".gz";
constexpr size_t kStampLength = 23;  // YYYY-MM-DDTHH-MM-SS.mmm
constexpr int64_t kSecondsPerDay = int64_t{24} * 60 * 60;

// ---- names ----

struct NameParts {
  std::string dir;     // with its trailing slash, or empty
  std::string prefix;  // file name without extension, then "-"
  std::string ext;
};

// Splits at the last slash and at the last dot of the file part; e.g. logs/app.log gives dir
// logs/, prefix app- and ext .log, while a bare app gives prefix app- and no ext.
NameParts SplitName(const std::string& path) {
  NameParts p;
  size_t slash = path.find_last_of('/');
  std::string file = slash == std::string::npos ? path : path.substr(slash + 1);
  if (slash != std::string::npos) p.dir = path.substr(0, slash + 1);
  size_t dot = file.find_last_of('.');
  if (dot != std::string::npos) {
    p.ext = file.substr(dot);
    file.resize(dot);
  }
  p.prefix = file + "-";
  return p;
}

// Built from UTC, with dashes in place of colons; milliseconds are truncated from nanoseconds,
// e.g. 123456789 ns gives 123.
std::string Stamp(const util::Instant& t) {
  util::CivilTime c = util::ToCivil(util::InUTC(t));
  std::string s;
  s.reserve(kStampLength);
  itoa(s, c.year, 4);
  s += '-';
  itoa(s, c.month, 2);
  s += '-';
  itoa(s, c.day, 2);
  s += 'T';
  itoa(s, c.hour, 2);
  s += '-';
  itoa(s, c.minute, 2);
  s += '-';
  itoa(s, c.second, 2);
  s += '.';
  itoa(s, t.nsec / 1000000, 3);
  return s;
}

// Parses a stamp of exactly the Stamp layout; false on any deviation.
bool ParseStamp(std::string_view s, util::Instant& out) {
  if (s.size() != kStampLength) return false;
  // A d accepts any digit; every other character must match exactly.
  static constexpr std::string_view kLayout = "dddd-dd-ddTdd-dd-dd.ddd";
  for (size_t i = 0; i < s.size(); ++i) {
    if (kLayout[i] == 'd' ? (s[i] < '0' || s[i] > '9') : s[i] != kLayout[i]) return false;
  }
  auto num = [&](size_t pos, size_t len) {
    int v = 0;
    for (size_t i = pos; i < pos + len; ++i) v = v * 10 + (s[i] - '0');
    return v;
  };
  util::CivilTime c;
  c.year = num(0, 4);
  c.month = static_cast<unsigned>(num(5, 2));
  c.day = static_cast<unsigned>(num(8, 2));
  c.hour = static_cast<unsigned>(num(11, 2));
  c.minute = static_cast<unsigned>(num(14, 2));
  c.second = static_cast<unsigned>(num(17, 2));
  // Fields are range-checked one by one; the day is checked only against 1 to 31, not against the
  // month's length.
  if (c.month < 1 || c.month > 12 || c.day < 1 || c.day > 31 || c.hour > 23 || c.minute > 59 ||
      c.second > 59) {
    return false;
  }
  out = util::FromCivilUTC(c);
  // FromCivilUTC sets whole seconds; the milliseconds are added back as nanoseconds.
  out.nsec = num(20, 3) * 1000000;
  return true;
}

bool EndsWith(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

// ---- process exit ----

// Compressions in progress across all writers. At exit the hook stops new
// ones and waits only until running ones have removed their temporary files.
struct ExitGate {
  std::mutex mu;
  std::condition_variable cv;
  int active = 0;
  std::atomic<bool> exiting{false};
};

ExitGate& Gate() {
  // Never destroyed: detached workers may still touch it while exit runs.
  static ExitGate* gate = [] {
    auto* g = new ExitGate();
    std::atexit([] {
      ExitGate& gate = Gate();
      std::unique_lock lock(gate.mu);
      gate.exiting = true;
      // Each compression checks the flag between blocks, so this is brief;
      // the bound only guards against a file system that stops answering.
      gate.cv.wait_for(lock, std::chrono::seconds(5), [&] { return gate.active == 0; });
    });
    return g;
  }();
  return *gate;
}

// Returns false once exit has begun, so no compression starts after the hook runs; each true must
// be paired with EndCompression.
bool BeginCompression() {
  ExitGate& gate = Gate();
  std::lock_guard lock(gate.mu);
  if (gate.exiting) return false;
  ++gate.active;
  return true;
}

void EndCompression() {
  ExitGate& gate = Gate();
  std::lock_guard lock(gate.mu);
  --gate.active;
  // Wakes the exit hook so it re-checks active.
  gate.cv.notify_all();
}

// Deflates in into out in gzip format; false on any failure or on exit.
bool Deflate(int in, int out) {
  z_stream zs{};
  // Window bits 15 + 16 ask zlib for a gzip header and trailer instead of a zlib stream.
  if (deflateInit2(&zs, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) !=
      Z_OK) {
    return false;
  }
  std::vector<unsigned char> inbuf(size_t{64} * 1024);
  std::vector<unsigned char> outbuf(size_t{64} * 1024);
  bool ok = true;
  int flush = Z_NO_FLUSH;
  while (ok && flush != Z_FINISH) {
    // Checked before each 64 KiB block, so an exit stops the loop within one block.
    if (Gate().exiting) {
      ok = false;
      break;
    }
    ssize_t got = ::read(in, inbuf.data(), inbuf.size());
    if (got < 0) {
      if (errno == EINTR) continue;
      ok = false;
      break;
    }
    // A read of zero bytes marks the end of input and switches deflate to Z_FINISH, which also
    // ends the outer loop.
    flush = got == 0 ? Z_FINISH : Z_NO_FLUSH;
    zs.next_in = inbuf.data();
    zs.avail_in = static_cast<uInt>(got);
    // Repeats deflate while it fills the whole output buffer, so all output pending for this block
    // is written.
    do {
      zs.next_out = outbuf.data();
      zs.avail_out = static_cast<uInt>(outbuf.size());
      int rc = deflate(&zs, flush);
      if (rc == Z_STREAM_ERROR) {
        ok = false;
        break;
      }
      const std::string_view deflated(reinterpret_cast<const char*>(outbuf.data()),
                                      outbuf.size() - zs.avail_out);
      // A result from WriteAll that tests true ends the compression as failed.
      if (io::WriteAll(out, deflated, "")) {
        ok = false;
        break;
      }
    } while (zs.avail_out == 0);
  }
  deflateEnd(&zs);
  return ok;
}

// Compresses src to src.gz through a temporary file unique to this process,
// then removes src. Another process milling the same directory may do the
// same file at once: each rename installs a complete archive.
void CompressFile(const std::string& src) {
  // Skipped once exit has begun, leaving src uncompressed.
  if (!BeginCompression()) return;
  static std::atomic<unsigned> counter{0};
  const std::string dst = src + std::string(kCompressSuffix);
  // The pid and a per-process counter keep names apart across threads and processes; O_EXCL below
  // refuses any leftover file of the same name.
  const std::string tmp =
      dst + ".tmp-" + std::to_string(::getpid()) + "-" + std::to_string(counter++);
  int in = ::open(src.c_str(), O_RDONLY | O_CLOEXEC);
  if (in >= 0) {
    struct stat st {};
    // The archive takes the source's permission bits, or 0600 when fstat fails; fchmod repeats
    // them because open applies the umask.
    mode_t mode = ::fstat(in, &st) == 0 ? (st.st_mode & 07777) : 0600;
    int out = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
    if (out >= 0) {
      // fsync before rename makes the archive's contents durable before it appears under its final
      // name.
      bool ok = ::fchmod(out, mode) == 0 && Deflate(in, out) && ::fsync(out) == 0;
      ok = ::close(out) == 0 && ok;
      // On success src is removed; on any failure the temporary goes and src stays, so a later
      // mill tries it again.
      if (ok && ::rename(tmp.c_str(), dst.c_str()) == 0) {
        ::unlink(src.c_str());
      } else {
        ::unlink(tmp.c_str());
      }
    }
    ::close(in);
  }
  EndCompression();
}

// ---- the background worker ----

struct BackupFile {
  std::string name;
  util::Instant stamp;
};

// Rotated files of path, newest first.
std::vector<BackupFile> OldLogFiles(const std::string& path) {
  NameParts parts = SplitName(path);
  std::vector<BackupFile> files;
  // A path without a directory part is searched in the current directory.
  DIR* dir = ::opendir(parts.dir.empty() ? "." : parts.dir.c_str());
  if (dir == nullptr) return files;
  while (dirent* ent = ::readdir(dir)) {
    std::string_view name = ent->d_name;
    // A name qualifies only as prefix, then a stamp that parses exactly, then ext, then an
    // optional .gz; e.g. app-<stamp>.log.gz for logs/app.log.
    if (name.substr(0, parts.prefix.size()) != parts.prefix) continue;
    std::string_view rest = name.substr(parts.prefix.size());
    if (EndsWith(rest, kCompressSuffix)) rest.remove_suffix(kCompressSuffix.size());
    if (!EndsWith(rest, parts.ext)) continue;
    rest.remove_suffix(parts.ext.size());
    util::Instant stamp;
    if (!ParseStamp(rest, stamp)) continue;
    struct stat st {};
    std::string full = parts.dir + std::string(name);
    // lstat rather than stat, so symlinks and other non-regular entries are never counted, removed
    // or compressed.
    if (::lstat(full.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    files.push_back({std::move(full), stamp});
  }
  ::closedir(dir);
  // Newest stamp first; on equal stamps the greater name first, so x.gz sorts just before x.
  std::sort(files.begin(), files.end(), [](const BackupFile& a, const BackupFile& b) {
    if (a.stamp == b.stamp) return a.name > b.name;
    return b.stamp < a.stamp;
  });
  return files;
}

void MillOnce(const RotationSettings& s) {
  // Nothing to do when no limit is set and compression is off.
  if (s.max_backups <= 0 && s.max_age_days <= 0 && !s.compress) return;
  std::vector<BackupFile> files = OldLogFiles(s.path);
  std::vector<BackupFile> remaining;
  std::vector<std::string> remove;
  // A backup and its archive count once: an interrupted compression may
  // leave both.
  std::set<std::string> kept;
  for (auto& f : files) {
    std::string base = f.name;
    if (EndsWith(base, kCompressSuffix)) base.resize(base.size() - kCompressSuffix.size());
    kept.insert(base);
    // kept counts distinct bases so far; e.g. with max_backups 2 and a.gz, a, b, c newest first,
    // a.gz and a count as one, b as two, and c makes three and is removed.
    if (s.max_backups > 0 && static_cast<int64_t>(kept.size()) > s.max_backups) {
      remove.push_back(f.name);
    } else {
      remaining.push_back(std::move(f));
    }
  }
  if (s.max_age_days > 0) {
    util::Instant cutoff = s.clock->Now();
    // The cutoff is whole days before now; e.g. max_age_days 7 moves it 604800 seconds back, and
    // any backup stamped earlier is removed.
    cutoff.sec -= s.max_age_days * kSecondsPerDay;
    std::vector<BackupFile> young;
    for (auto& f : remaining) {
      if (f.stamp < cutoff) {
        remove.push_back(f.name);
      } else {
        young.push_back(std::move(f));
      }
    }
    remaining = std::move(young);
  }
  // Unlink failures are ignored; such a file simply stays.
  for (const auto& name : remove) ::unlink(name.c_str());
  if (!s.compress) return;
  for (const auto& f : remaining) {
    // Stops between files once exit has begun.
    if (Gate().exiting) return;
    if (!EndsWith(f.name, kCompressSuffix)) CompressFile(f.name);
  }
}

// The worker's shared state. Requests made while a run is under way fold
// into one further run.
struct MillState {
  explicit MillState(RotationSettings s) : settings(std::move(s)) {}
  RotationSettings settings;
  std::mutex mu;
  std::condition_variable cv;
  bool requested = false;
  bool closed = false;  // the writer is gone: finish what was asked, then end
};

// Holds the state by shared_ptr, so it outlives the writer. Returns only when closed with no
// request pending, so a request made just before the writer goes still gets its run; the lock is
// dropped while milling so new requests can be recorded meanwhile.
void MillRun(std::shared_ptr<MillState> state) {
  std::unique_lock lock(state->mu);
  for (;;) {
    state->cv.wait(lock, [&] { return state->requested || state->closed; });
    if (!state->requested) return;
    state->requested = false;
    lock.unlock();
    if (!Gate().exiting) MillOnce(state->settings);
    lock.lock();
  }
}

// ---- the writer ----

class RotatingFileWriter : public io::WriteCloser {
 public:
  explicit RotatingFileWriter(RotationSettings s)
      : settings_(std::move(s)), mill_(std::make_shared<MillState>(settings_)) {}

  // The file is closed first; setting closed then lets the worker end after any run already
  // requested.
  ~RotatingFileWriter() override {
    closeFile();
    std::lock_guard lock(mill_->mu);
    mill_->closed = true;
    mill_->cv.notify_all();
  }

  io::Error Write(std::string_view data) override {
    std::lock_guard lock(mu_);
    const int64_t len = static_cast<int64_t>(data.size());
    // A single write longer than max_bytes could never fit in one file, so it is refused rather
    // than rotated.
    if (len > settings_.max_bytes) {
      return util::Errorf("write length %d exceeds maximum file size %d",
                          {len, settings_.max_bytes});
    }
    io::Error err;
    // The first write opens the file; later ones rotate only when this write would push size_ past
    // max_bytes. E.g. max_bytes 100, size_ 90: a 10-byte write stays, an 11-byte write rotates
    // first.
    if (fd_ < 0) {
      err = openExistingOrNew(len);
    } else if (size_ + len > settings_.max_bytes) {
      err = rotate();
    }
    if (err) return err;
    // Partial writes are continued and EINTR retried; size_ counts what reached the file even when
    // a later error returns.
    while (!data.empty()) {
      ssize_t n = ::write(fd_, data.data(), data.size());
      if (n < 0) {
        if (errno == EINTR) continue;
        return exception::MakeOsError("write", settings_.path, errno);
      }
      size_ += n;
      data.remove_prefix(static_cast<size_t>(n));
    }
    return nullptr;
  }

  io::Error Close() override {
    std::lock_guard lock(mu_);
    return closeFile();
  }

 private:
  io::Error closeFile() {
    if (fd_ < 0) return nullptr;
    int rc = ::close(fd_);
    fd_ = -1;
    if (rc != 0) return exception::MakeOsError("close", settings_.path, errno);
    return nullptr;
  }

  io::Error openExistingOrNew(int64_t len) {
    // Mills first, so backups left from earlier runs are handled even if no rotation happens.
    mill();
    struct stat st {};
    if (::stat(settings_.path.c_str(), &st) != 0) {
      if (errno == ENOENT) return openNew();
      return exception::MakeOsError("stat", settings_.path, errno);
    }
    // Never move aside or write into anything but a plain file.
    if (!S_ISREG(st.st_mode)) {
      return exception::MakeError("log file " + settings_.path + " is not a regular file");
    }
    // An existing file without room for this write is moved aside at once.
    if (st.st_size + len > settings_.max_bytes) return rotate();
    int fd = ::open(settings_.path.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
    if (fd < 0) return exception::MakeOsError("open", settings_.path, errno);
    struct stat opened {};
    fd_ = fd;
    // Size comes from the opened descriptor, falling back to the earlier stat when fstat fails.
    size_ = ::fstat(fd, &opened) == 0 ? opened.st_size : st.st_size;
    return nullptr;
  }

  io::Error openNew() {
    NameParts parts = SplitName(settings_.path);
    if (!parts.dir.empty()) {
      if (io::Error err = makeDirs(parts.dir)) return err;
    }
    mode_t mode = 0600;
    struct stat st {};
    // An existing file is renamed to its stamped backup rather than truncated, and its mode is
    // carried to the new file.
    if (::lstat(settings_.path.c_str(), &st) == 0) {
      if (!S_ISREG(st.st_mode)) {
        return exception::MakeError("log file " + settings_.path + " is not a regular file");
      }
      mode = st.st_mode & 07777;
      std::string backup = BackupName(settings_.path, settings_.clock->Now());
      if (::rename(settings_.path.c_str(), backup.c_str()) != 0) {
        return exception::MakeOsError("rename", settings_.path, errno);
      }
    }
    int fd = ::open(settings_.path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
    if (fd < 0) return exception::MakeOsError("open", settings_.path, errno);
    // The creation mode passes through the umask; the old mode is kept exactly.
    ::fchmod(fd, mode);
    fd_ = fd;
    size_ = 0;
    return nullptr;
  }

  // Creates each prefix of dir in turn; e.g. /var/log/app/ tries /var, /var/log and /var/log/app,
  // skipping the empty piece before the leading slash, and treats an existing directory as
  // success.
  static io::Error makeDirs(const std::string& dir) {
    std::string path;
    size_t pos = 0;
    while (pos < dir.size()) {
      size_t next = dir.find('/', pos);
      if (next == std::string::npos) next = dir.size();
      path = dir.substr(0, next);
      pos = next + 1;
      if (path.empty()) continue;
      if (::mkdir(path.c_str(), 0755) != 0 && errno != EEXIST) {
        return exception::MakeOsError("mkdir", path, errno);
      }
    }
    return nullptr;
  }

  io::Error rotate() {
    if (io::Error err = closeFile()) return err;
    if (io::Error err = openNew()) return err;
    // openNew has just renamed the old file to a backup; milling now lets the worker see it.
    mill();
    return nullptr;
  }

  // Runs under mu_; setting requested makes a busy worker run once more, and the first call starts
  // the worker.
  void mill() {
    if (settings_.max_backups <= 0 && settings_.max_age_days <= 0 && !settings_.compress) return;
    {
      std::lock_guard lock(mill_->mu);
      mill_->requested = true;
    }
    mill_->cv.notify_all();
    if (worker_started_) return;
    try {
      Gate();  // the exit hook is in place before any compression starts
      // Detached; the thread holds its own reference to mill_ and ends after the destructor sets
      // closed.
      std::thread(MillRun, mill_).detach();
      worker_started_ = true;
    } catch (const std::system_error&) {
      // No worker: rotated files stay as they are until a later writer mills.
    }
  }

  RotationSettings settings_;
  std::mutex mu_;
  int fd_ = -1;
  int64_t size_ = 0;
  std::shared_ptr<MillState> mill_;
  bool worker_started_ = false;
};

}  // namespace

// e.g. logs/app.log becomes logs/app-<stamp>.log, the shape OldLogFiles parses back.
std::string BackupName(const std::string& path, const util::Instant& t) {
  NameParts parts = SplitName(path);
  return parts.dir + parts.prefix + Stamp(t) + parts.ext;
}

std::shared_ptr<io::WriteCloser> NewRotatingFileWriter(RotationSettings settings) {
  return std::make_shared<RotatingFileWriter>(std::move(settings));
}

}  // namespace common::runtime::logger
