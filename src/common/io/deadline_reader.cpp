#include "common/io/deadline_reader.h"

#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

namespace common::io {
namespace {

class DeadlineReader : public Reader {
 public:
  // A reader whose clock starts at its first Read.
  DeadlineReader(int fd, std::chrono::milliseconds limit, std::string timeoutMessage)
      : fd_(fd), limit_(limit), timeoutMessage_(std::move(timeoutMessage)) {}
  // A reader whose deadline is already set.
  DeadlineReader(int fd, const RunBounds& bounds, std::string timeoutMessage)
      : fd_(fd),
        stopFd_(bounds.StopFd),
        timeoutMessage_(std::move(timeoutMessage)),
        started_(true),
        deadline_(bounds.Deadline) {}

  Error Read(char* buf, size_t size, size_t& got) override {
    got = 0;
    if (err_) return err_;
    if (!started_) {
      started_ = true;
      deadline_ = DeadlineAfter(Clock::now(), std::max(limit_, std::chrono::milliseconds(0)));
    }
    for (;;) {
      if (Error stop = StopError(stopFd_)) return Fail(std::move(stop));
      int wait = PollMillis(deadline_, Clock::now());
      if (wait == 0) return Fail(exception::MakeError(timeoutMessage_));
      pollfd p[2] = {{fd_, POLLIN, 0}, {stopFd_, POLLIN, 0}};
      int ready = ::poll(p, stopFd_ >= 0 ? 2 : 1, wait);
      if (ready < 0) {
        if (errno == EINTR) continue;
        return Fail(exception::MakeOsError("poll", "", errno));
      }
      // Nothing ready, or the stop: the loop looks again, which ends it once
      // the deadline has passed (poll may wake a little early) or the stop
      // has come.
      if (ready == 0 || p[0].revents == 0) continue;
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
  Error Fail(Error err) {
    err_ = std::move(err);
    return err_;
  }

  int fd_;
  int stopFd_ = -1;
  std::chrono::milliseconds limit_{0};
  std::string timeoutMessage_;
  bool started_ = false;
  Clock::time_point deadline_ = Clock::time_point::max();
  Error err_;
};

}  // namespace

std::unique_ptr<Reader> NewDeadlineReader(int fd, std::chrono::milliseconds limit,
                                          std::string timeoutMessage) {
  return std::make_unique<DeadlineReader>(fd, limit, std::move(timeoutMessage));
}

std::unique_ptr<Reader> NewRunReader(int fd, const RunBounds& bounds, std::string timeoutMessage) {
  return std::make_unique<DeadlineReader>(fd, bounds, std::move(timeoutMessage));
}

}  // namespace common::io
