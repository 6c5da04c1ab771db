#include "kvane/users/utmp.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utmp.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "common/io/fd.h"
#include "common/runtime/util/format.h"

namespace kvane::users {
namespace {

constexpr size_t kRecord = sizeof(struct utmp);

template <size_t N>
std::string FieldText(const char (&field)[N]) {
  return std::string(field, ::strnlen(field, N));
}

// Appends the session of one whole record, if it is a user process.
void AppendRecord(const char* record, std::vector<Session>& sessions) {
  struct utmp entry;
  std::memcpy(&entry, record, kRecord);
  if (entry.ut_type != USER_PROCESS) return;
  sessions.push_back(Session{FieldText(entry.ut_user), FieldText(entry.ut_line),
                             FieldText(entry.ut_host), static_cast<int64_t>(entry.ut_tv.tv_sec),
                             static_cast<int32_t>(entry.ut_pid)});
}

Error ReadFailure(const std::string& path, std::string_view why) {
  return common::runtime::util::Errorf("read %s: %s", {path, why});
}

}  // namespace

std::vector<Session> ParseUtmp(std::string_view bytes) {
  std::vector<Session> sessions;
  for (size_t offset = 0; bytes.size() - offset >= kRecord; offset += kRecord) {
    AppendRecord(bytes.data() + offset, sessions);
  }
  return sessions;
}

std::string UtmpPath(const kvane::util::HostPaths& paths) {
  if (!paths.Run.empty()) return paths.Run + "/utmp";
  return (paths.Var.empty() ? std::string("/var") : paths.Var) + "/run/utmp";
}

std::pair<std::vector<Session>, Error> ReadUtmp(const std::string& path) {
  // O_NONBLOCK keeps the open of a FIFO without a writer from waiting; the
  // type is then checked on what was actually opened.
  common::io::Fd fd;
  do {
    fd.reset(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  } while (fd.get() < 0 && errno == EINTR);
  if (fd.get() < 0) return {{}, common::exception::MakeOsError("open", path, errno)};
  struct stat st;
  if (::fstat(fd.get(), &st) != 0) return {{}, common::exception::MakeOsError("stat", path, errno)};
  if (!S_ISREG(st.st_mode)) return {{}, ReadFailure(path, "not a regular file")};
  if (st.st_size > kMaxUtmpBytes) return {{}, ReadFailure(path, "larger than 64 MiB")};
  int flags = ::fcntl(fd.get(), F_GETFL);
  if (flags >= 0) ::fcntl(fd.get(), F_SETFL, flags & ~O_NONBLOCK);

  // Whole records are parsed as they arrive; only a partial record is carried
  // from one read to the next.
  std::vector<Session> sessions;
  static constexpr size_t kChunkRecords = 170;  // about 64 KiB
  std::string buffer;
  int64_t total = 0;
  for (;;) {
    // One byte past the cap is asked for, to notice a file that grew.
    const size_t want = static_cast<size_t>(std::min<int64_t>(
        static_cast<int64_t>(kChunkRecords * kRecord - buffer.size()), kMaxUtmpBytes - total + 1));
    const size_t held = buffer.size();
    if (Error err = common::io::ReadFile(fd.get(), want, buffer, path)) return {{}, err};
    const size_t got = buffer.size() - held;
    total += static_cast<int64_t>(got);
    if (total > kMaxUtmpBytes) return {{}, ReadFailure(path, "larger than 64 MiB")};
    const size_t whole = buffer.size() - buffer.size() % kRecord;
    for (size_t off = 0; off < whole; off += kRecord) AppendRecord(buffer.data() + off, sessions);
    buffer.erase(0, whole);
    if (got < want) break;
  }
  return {std::move(sessions), nullptr};
}

}  // namespace kvane::users
