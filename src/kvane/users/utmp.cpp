#include "kvane/users/utmp.h"

#include <utmp.h>

#include <cstring>

#include "kvane/util/host_file.h"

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

}  // namespace

std::vector<Session> ParseUtmp(std::string_view bytes) {
  std::vector<Session> sessions;
  for (size_t offset = 0; bytes.size() - offset >= kRecord; offset += kRecord) {
    AppendRecord(bytes.data() + offset, sessions);
  }
  return sessions;
}

std::pair<std::vector<Session>, Error> ReadUtmp(const std::string& path) {
  auto [file, err] = kvane::util::OpenHostFile(path, kMaxUtmpBytes);
  if (err) return {{}, err};
  // Whole records are parsed as they arrive; only a partial record is carried
  // from one read to the next.
  std::vector<Session> sessions;
  static constexpr size_t kChunkRecords = 170;  // about 64 KiB
  std::string buffer;
  for (;;) {
    const size_t want = kChunkRecords * kRecord - buffer.size();
    const size_t held = buffer.size();
    if (Error readErr = file->Append(want, buffer)) return {{}, readErr};
    const size_t got = buffer.size() - held;
    const size_t whole = buffer.size() - buffer.size() % kRecord;
    for (size_t off = 0; off < whole; off += kRecord) AppendRecord(buffer.data() + off, sessions);
    buffer.erase(0, whole);
    if (got < want) break;
  }
  return {std::move(sessions), nullptr};
}

}  // namespace kvane::users
