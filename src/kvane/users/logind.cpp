#include "kvane/users/logind.h"

#include <dirent.h>
#include <fcntl.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <memory>

#include "common/io/blocking_calls.h"
#include "common/io/fd.h"
#include "common/pluginUtils/transaction.h"
#include "common/runtime/util/format.h"
#include "kvane/users/session_terminal.h"
#include "kvane/util/host_file.h"

namespace kvane::users {
namespace {

bool IsBlank(char c) {
  return c == ' ' || c == '\t' || c == '\r' || c == '\v' || c == '\f' || c == '\n';
}

std::string_view TrimLeft(std::string_view s) {
  while (!s.empty() && IsBlank(s.front())) s.remove_prefix(1);
  return s;
}

std::string_view Trim(std::string_view s) {
  s = TrimLeft(s);
  while (!s.empty() && IsBlank(s.back())) s.remove_suffix(1);
  return s;
}

// The value with backslash escapes resolved and unescaped blanks at its end
// dropped (an escaped blank stays).
std::string Unescape(std::string_view value) {
  std::string out;
  out.reserve(value.size());
  size_t keep = 0;
  for (size_t i = 0; i < value.size(); ++i) {
    bool escaped = false;
    if (value[i] == '\\') {
      if (++i == value.size()) break;
      escaped = true;
    }
    out += value[i];
    if (escaped || !IsBlank(value[i])) keep = out.size();
  }
  out.resize(keep);
  return out;
}

template <typename T>
std::optional<T> Decimal(std::string_view text) {
  T value{};
  if (text.empty() || text.front() < '0' || text.front() > '9') return std::nullopt;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

struct Found {
  std::string id;
  Session session;
};

bool IdBefore(const std::string& a, const std::string& b) {
  return a.size() != b.size() ? a.size() < b.size() : a < b;
}

// Reads the record file name of the directory dirFd into buffer (emptied
// first; kept by the caller so that one allocation serves every record) and
// gives its text, or an error.
std::pair<std::string_view, Error> ReadRecordFile(int dirFd, const std::string& dir,
                                                  const std::string& name, std::string& buffer,
                                                  const kvane::util::HostReading& reading) {
  auto [file, err] =
      kvane::util::OpenHostFileAt(dirFd, name, dir + "/" + name, kMaxLogindRecordBytes, reading);
  if (err) return {{}, err};
  buffer.clear();
  if (Error readErr = file->Append(kMaxLogindRecordBytes + 1, buffer)) return {{}, readErr};
  return {buffer, nullptr};
}

// The session ids of a record directory, and the directory kept open.
struct Listing {
  common::io::Fd dir;
  std::vector<std::string> names;
  bool truncated = false;
  int err = 0;
};

void ListRecords(const std::string& dir, Listing& out) {
  std::unique_ptr<DIR, int (*)(DIR*)> d(::opendir(dir.c_str()), ::closedir);
  if (!d) {
    out.err = errno;
    return;
  }
  out.dir.reset(::fcntl(::dirfd(d.get()), F_DUPFD_CLOEXEC, 0));
  if (out.dir.get() < 0) {
    out.err = errno;
    return;
  }
  // Besides a record, logind keeps a FIFO per session and short-lived
  // temporary files; the scan itself is bounded too.
  size_t entries = 0;
  while (struct dirent* ent = ::readdir(d.get())) {
    if (++entries > 4 * kMaxLogindSessions) {
      out.truncated = true;
      break;
    }
    std::string name = ent->d_name;
    if (!IsLogindSessionId(name)) continue;
    if (out.names.size() == kMaxLogindSessions) {
      out.truncated = true;
      break;
    }
    out.names.push_back(std::move(name));
  }
}

}  // namespace

LogindRecord ParseLogindRecord(std::string_view text) {
  LogindRecord record;
  while (!text.empty()) {
    const size_t end = text.find('\n');
    std::string_view line = TrimLeft(text.substr(0, end));
    text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
    if (line.empty() || line.front() == '#' || line.front() == ';') continue;
    const size_t eq = line.find('=');
    if (eq == std::string_view::npos) continue;
    const std::string_view key = Trim(line.substr(0, eq));
    const std::string_view raw = TrimLeft(line.substr(eq + 1));
    if (key == "USER") {
      record.User = Unescape(raw);
    } else if (key == "TTY") {
      record.Tty = Unescape(raw);
    } else if (key == "REMOTE_HOST") {
      record.RemoteHost = Unescape(raw);
    } else if (key == "CLASS") {
      record.Class = Unescape(raw);
    } else if (key == "STATE") {
      record.State = Unescape(raw);
    } else if (key == "REALTIME") {
      record.Realtime = Decimal<uint64_t>(Trim(raw));
    } else if (key == "TYPE") {
      record.Type = Unescape(raw);
    } else if (key == "LEADER") {
      auto pid = Decimal<int32_t>(Trim(raw));
      record.Leader = pid && *pid > 0 ? *pid : 0;
    }
  }
  return record;
}

bool IsLoginClass(std::string_view sessionClass) {
  // Every class of a person's own login; greeter, lock-screen, background
  // (cron, timers), manager and manager-early (the user's service manager)
  // and whatever logind adds later are no login.
  constexpr std::string_view kLogins[] = {"user", "user-early", "user-incomplete", "user-light",
                                          "user-early-light"};
  return std::find(std::begin(kLogins), std::end(kLogins), sessionClass) != std::end(kLogins);
}

std::optional<Session> LogindSession(const LogindRecord& record) {
  if (!IsLoginClass(record.Class) || record.State == "closing" || record.User.empty()) {
    return std::nullopt;
  }
  std::string_view line = record.Tty;
  if (line.starts_with("/dev/")) line.remove_prefix(5);
  // A time past the year 9999 has no JSON form and would fail the whole
  // response; such a record tells nothing about when the login began.
  constexpr uint64_t kLastWritableMicros = 253402300799999999u;  // 9999-12-31T23:59:59.999999Z
  const int64_t start = record.Realtime && *record.Realtime <= kLastWritableMicros
                            ? static_cast<int64_t>(*record.Realtime / 1000000)
                            : int64_t{0};
  return Session{record.User, std::string(line), record.RemoteHost, start, record.Leader};
}

bool IsLogindSessionId(std::string_view name) {
  if (name.empty() || name.size() > 64) return false;
  return std::all_of(name.begin(), name.end(), [](char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
  });
}

std::pair<std::vector<Session>, Error> ReadLogindSessions(const std::string& dir,
                                                          const std::string& procDir,
                                                          common::runtime::logger::Log* log,
                                                          size_t maxTerminalFiles,
                                                          const kvane::util::HostReading& reading) {
  // The directory is listed on the host reads' helper, as its files are
  // read: a listing may block in its file system as a read may.
  auto listing = std::make_shared<Listing>();
  if (Error cut = kvane::util::RunHostCall(reading, "open", dir,
                                           [listing, dir] { ListRecords(dir, *listing); })) {
    return {{}, cut};
  }
  if (listing->err != 0) return {{}, common::exception::MakeOsError("open", dir, listing->err)};
  const std::string& txn = common::pluginUtils::LogTransactionID();
  std::vector<Found> found;
  std::string buffer;
  TerminalBudget terminals(maxTerminalFiles, reading);
  for (const std::string& name : listing->names) {
    auto [text, err] = ReadRecordFile(listing->dir.get(), dir, name, buffer, reading);
    // Once the run's deadline has passed or a stop has come, no record can
    // be read any more: the listing fails with the file it ended on.
    if (err && common::io::BoundsEnded(reading.Bounds)) return {{}, err};
    if (err) {
      // A session that ended between the listing and the open is simply gone.
      auto* os = dynamic_cast<const common::exception::OsError*>(err.get());
      if (!(os && os->Errno() == ENOENT)) {
        log->Error(txn, "Unable to fetch Data", "logind session record %s skipped: %v",
                   {name, err});
      }
      continue;
    }
    const LogindRecord record = ParseLogindRecord(text);
    if (auto session = LogindSession(record)) {
      if (session->Line.empty() && record.Type == "tty" && !procDir.empty()) {
        session->Line = SessionTerminal(procDir, name, record.Leader, terminals);
      }
      found.push_back(Found{name, std::move(*session)});
    }
  }
  if (!terminals.Stopped().empty()) {
    log->Error(txn, "Unable to fetch Data",
               "terminal look-up stopped after %d process files: %s; later ssh sessions get no "
               "terminal",
               {static_cast<unsigned long long>(terminals.FilesRead()), terminals.Stopped()});
  }
  if (listing->truncated) {
    log->Error(txn, "Unable to fetch Data", "logind sessions in %s beyond the first %d skipped",
               {dir, static_cast<long>(kMaxLogindSessions)});
  }
  std::sort(found.begin(), found.end(), [](const Found& a, const Found& b) {
    if (a.session.StartTime != b.session.StartTime)
      return a.session.StartTime < b.session.StartTime;
    return IdBefore(a.id, b.id);
  });
  std::vector<Session> sessions;
  sessions.reserve(found.size());
  for (Found& f : found) sessions.push_back(std::move(f.session));
  return {std::move(sessions), nullptr};
}

}  // namespace kvane::users
