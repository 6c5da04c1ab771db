#include "common/pluginUtils/io_providers.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace common::pluginUtils {
namespace {

// What a descriptor does after ReserveStandardDescriptors, as exit codes of
// a child process: 0 as expected, others name the check that failed.
enum Outcome { kReadsEmpty, kWriteFails, kWriteSucceeds };

int Check(int fd, Outcome want) {
  if (::fcntl(fd, F_GETFD) == -1) return 10;
  char c;
  switch (want) {
    case kReadsEmpty:
      return ::read(fd, &c, 1) == 0 ? 0 : 11;
    case kWriteFails:
      return ::write(fd, "x", 1) == -1 && errno == EBADF ? 0 : 12;
    case kWriteSucceeds:
      return ::write(fd, "x", 1) == 1 ? 0 : 13;
  }
  return 14;
}

TEST(ReserveStandardDescriptorsTest, ClosedStandardDescriptorsAreTakenSafely) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  struct Case {
    const char* name;
    int closed;
    Outcome want;
  } cases[] = {
      {"standard input closed: the request reads as empty", STDIN_FILENO, kReadsEmpty},
      {"standard output closed: the response cannot be written", STDOUT_FILENO, kWriteFails},
      {"standard error closed: log lines are dropped", STDERR_FILENO, kWriteSucceeds},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EXIT(
        {
          ::close(c.closed);
          ReserveStandardDescriptors();
          // A file opened afterwards must not get the standard number.
          int next = ::open("/dev/null", O_RDONLY);
          _exit(next == c.closed ? 20 : Check(c.closed, c.want));
        },
        ::testing::ExitedWithCode(0), "");
  }
}

// Exit code of a child: 0 when an open standard output stays what it was.
int OpenOutputStays() {
  int fds[2];
  if (::pipe(fds) != 0 || ::dup2(fds[1], STDOUT_FILENO) < 0) return 30;
  struct stat before;
  struct stat after;
  ::fstat(STDOUT_FILENO, &before);
  ReserveStandardDescriptors();
  ::fstat(STDOUT_FILENO, &after);
  return before.st_ino == after.st_ino && before.st_dev == after.st_dev ? 0 : 31;
}

TEST(ReserveStandardDescriptorsTest, OpenDescriptorsAreLeftAlone) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(_exit(OpenOutputStays()), ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace common::pluginUtils
