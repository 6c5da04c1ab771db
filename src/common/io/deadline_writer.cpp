#include "common/io/deadline_writer.h"

#include <limits.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <optional>

namespace common::io {
namespace {

enum class Kind { kUnknown, kSocket, kPlain, kPipeLike };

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
    if (kind_ == Kind::kUnknown) kind_ = KindOf(fd_);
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
      const ssize_t n = WriteSome(data);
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
  static Kind KindOf(int fd) {
    struct stat st;
    if (::fstat(fd, &st) != 0) return Kind::kPipeLike;  // the write reports the error
    if (S_ISSOCK(st.st_mode)) return Kind::kSocket;
    if (S_ISREG(st.st_mode) || S_ISBLK(st.st_mode)) return Kind::kPlain;
    return Kind::kPipeLike;
  }

  ssize_t WriteSome(std::string_view data) {
    switch (kind_) {
      case Kind::kSocket:
        return ::send(fd_, data.data(), data.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
      case Kind::kPlain:
        return ::write(fd_, data.data(), data.size());
      default:
        return ::write(fd_, data.data(), std::min<size_t>(data.size(), PIPE_BUF));
    }
  }

  Error Fail(Error err) {
    err_ = std::move(err);
    return err_;
  }

  int fd_;
  RunBounds bounds_;
  std::string timeoutMessage_;
  WaitCompanion* companion_;
  Kind kind_ = Kind::kUnknown;
  Error err_;
};

}  // namespace

std::unique_ptr<Writer> NewRunWriter(int fd, const RunBounds& bounds, std::string timeoutMessage,
                                     WaitCompanion* companion) {
  return std::make_unique<RunWriter>(fd, bounds, std::move(timeoutMessage), companion);
}

}  // namespace common::io
