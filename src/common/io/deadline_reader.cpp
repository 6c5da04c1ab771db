#include "common/io/deadline_reader.h"

#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>

namespace common::io {
namespace {

using Clock = std::chrono::steady_clock;

class DeadlineReader : public Reader {
 public:
  DeadlineReader(int fd, std::chrono::milliseconds limit, std::string timeoutMessage)
      : fd_(fd), limit_(limit), timeoutMessage_(std::move(timeoutMessage)) {}

  Error Read(char* buf, size_t size, size_t& got) override {
    got = 0;
    if (err_) return err_;
    if (!started_) Start(Clock::now());
    for (;;) {
      int wait = RemainingMillis(Clock::now());
      if (wait == 0) return Fail(exception::MakeError(timeoutMessage_));
      pollfd p{fd_, POLLIN, 0};
      int ready = ::poll(&p, 1, wait);
      if (ready < 0) {
        if (errno == EINTR) continue;
        return Fail(exception::MakeOsError("poll", "", errno));
      }
      // Nothing ready: the loop measures the time left again, which ends it
      // once the deadline has passed (poll may wake a little early).
      if (ready == 0) continue;
      // Readable, hung up or in error: read tells which, without blocking.
      ssize_t n = ::read(fd_, buf, size);
      if (n >= 0) {
        got = static_cast<size_t>(n);
        return nullptr;
      }
      if (errno == EINTR || errno == EAGAIN) continue;
      return Fail(exception::MakeOsError("read", "", errno));
    }
  }

 private:
  // A limit the clock cannot add to start leaves the reads unbounded.
  void Start(Clock::time_point start) {
    started_ = true;
    const auto room =
        std::chrono::duration_cast<std::chrono::milliseconds>(Clock::time_point::max() - start);
    bounded_ = limit_ < room;
    if (bounded_) deadline_ = start + std::max(limit_, std::chrono::milliseconds(0));
  }

  // Milliseconds to wait in one poll: 0 once the deadline has passed, at
  // least 1 before it (a wait of a fraction of a millisecond rounds up),
  // -1 (for ever) when there is no deadline, and never more than poll takes.
  int RemainingMillis(Clock::time_point now) const {
    if (!bounded_) return -1;
    if (now >= deadline_) return 0;
    auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline_ - now).count();
    return left > INT_MAX ? INT_MAX : static_cast<int>(std::max<long long>(left, 1));
  }

  Error Fail(Error err) {
    err_ = std::move(err);
    return err_;
  }

  int fd_;
  std::chrono::milliseconds limit_;
  std::string timeoutMessage_;
  bool started_ = false;  // the clock starts at the first Read
  bool bounded_ = false;
  Clock::time_point deadline_;
  Error err_;
};

}  // namespace

std::unique_ptr<Reader> NewDeadlineReader(int fd, std::chrono::milliseconds limit,
                                          std::string timeoutMessage) {
  return std::make_unique<DeadlineReader>(fd, limit, std::move(timeoutMessage));
}

}  // namespace common::io
