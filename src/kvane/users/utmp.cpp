#include "kvane/users/utmp.h"

#include <fcntl.h>
#include <unistd.h>
#include <utmp.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace kvane::users {
namespace {

template <size_t N>
std::string FieldText(const char (&field)[N]) {
  return std::string(field, ::strnlen(field, N));
}

}  // namespace

std::vector<Session> ParseUtmp(std::string_view bytes) {
  std::vector<Session> sessions;
  constexpr size_t kRecord = sizeof(struct utmp);
  for (size_t offset = 0; bytes.size() - offset >= kRecord; offset += kRecord) {
    struct utmp entry;
    std::memcpy(&entry, bytes.data() + offset, kRecord);
    if (entry.ut_type != USER_PROCESS) continue;
    sessions.push_back(Session{FieldText(entry.ut_user), FieldText(entry.ut_line),
                               FieldText(entry.ut_host), static_cast<int64_t>(entry.ut_tv.tv_sec)});
  }
  return sessions;
}

std::string UtmpPath() {
  const char* hostVar = std::getenv("HOST_VAR");
  std::string var = hostVar && *hostVar ? hostVar : "/var";
  return var + "/run/utmp";
}

std::pair<std::vector<Session>, Error> ReadUtmp(const std::string& path) {
  int fd;
  do {
    fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return {{}, common::exception::MakeOsError("open", path, errno)};
  std::string bytes;
  char chunk[16384];
  for (;;) {
    ssize_t n = ::read(fd, chunk, sizeof chunk);
    if (n > 0) {
      bytes.append(chunk, static_cast<size_t>(n));
      continue;
    }
    if (n == 0) break;
    if (errno == EINTR) continue;
    int saved = errno;
    ::close(fd);
    return {{}, common::exception::MakeOsError("read", path, saved)};
  }
  ::close(fd);
  return {ParseUtmp(bytes), nullptr};
}

std::pair<std::vector<Session>, Error> getLoggedonUsers() { return ReadUtmp(UtmpPath()); }

}  // namespace kvane::users
