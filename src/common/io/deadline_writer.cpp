#include "common/io/deadline_writer.h"

#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <optional>

#include "common/io/fd.h"

namespace common::io {
namespace {

constexpr int kStallCheckMillis = 50;

class RunWriter : public Writer {
 public:
  RunWriter(int fd, const RunBounds& bounds, std::string timeoutMessage, WaitCompanion* companion)
      : fd_(fd),
        bounds_(bounds),
        timeoutMessage_(std::move(timeoutMessage)),
        companion_(companion) {}

  Error Write(std::string_view data) override {
    if (err_) return err_;
    if (!kind_) kind_ = WriteKindOf(fd_);
    std::optional<Clock::time_point> noRoomSince;
    while (!data.empty()) {
      const Clock::time_point now = Clock::now();
      int wait = PollMillis(bounds_.Deadline, now);
      const int side = companion_ ? companion_->WaitFd() : -1;
      if (companion_) {
        if (noRoomSince) companion_->WriterStalled(now - *noRoomSince);
        // Look again every little while, so the companion hears how long
        // the stall has lasted.
        if (wait < 0 || wait > kStallCheckMillis) wait = kStallCheckMillis;
      }
      // poll skips the entries whose descriptor is -1.
      pollfd p[3] = {{fd_, POLLOUT, 0}, {bounds_.StopFd, POLLIN, 0}, {side, POLLOUT, 0}};
      const int ready = ::poll(p, 3, wait);
      if (ready < 0) {
        if (errno == EINTR) continue;
        return Fail(exception::MakeOsError("poll", "", errno));
      }
      if (p[2].revents != 0) companion_->WaitFdReady();
      if (p[0].revents == 0) {
        if (!noRoomSince) noRoomSince = now;
        // No room: the stop or the deadline ends the wait; otherwise poll
        // woke early and the loop waits again for what is left.
        if (Error stop = StopError(bounds_.StopFd)) return Fail(std::move(stop));
        if (PollMillis(bounds_.Deadline, Clock::now()) == 0) {
          return Fail(exception::MakeError(timeoutMessage_));
        }
        continue;
      }
      // Room, a hang-up or an error: the write tells which.
      const ssize_t n = WriteSome(fd_, *kind_, data);
      if (n < 0) {
        if (errno == EINTR || errno == EAGAIN) continue;
        return Fail(exception::MakeOsError("write", "", errno));
      }
      data.remove_prefix(static_cast<size_t>(n));
      noRoomSince.reset();
    }
    return nullptr;
  }

 private:
  Error Fail(Error err) {
    err_ = std::move(err);
    return err_;
  }

  int fd_;
  RunBounds bounds_;
  std::string timeoutMessage_;
  WaitCompanion* companion_;
  std::optional<WriteKind> kind_;  // learnt at the first write
  Error err_;
};

}  // namespace

std::unique_ptr<Writer> NewRunWriter(int fd, const RunBounds& bounds, std::string timeoutMessage,
                                     WaitCompanion* companion) {
  return std::make_unique<RunWriter>(fd, bounds, std::move(timeoutMessage), companion);
}

}  // namespace common::io
