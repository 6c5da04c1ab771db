#include "common/io/held_writer.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <deque>
#include <optional>
#include <string>

#include "common/io/fd.h"

namespace common::io {
namespace {

enum class Mode { kPlain, kHolding, kReleased, kEnded };

std::string CappedLine(std::string_view line) {
  if (line.size() <= HeldWriter::kMaxLogLineBytes) return std::string(line);
  std::string out(line.substr(0, HeldWriter::kMaxLogLineBytes));
  out += " ... (" + std::to_string(line.size()) + " bytes in all)\n";
  return out;
}

class heldWriterImpl : public HeldWriter {
 public:
  explicit heldWriterImpl(int fd) : fd_(fd) {}

  Error Write(std::string_view line) override {
    std::string capped = CappedLine(line);
    switch (mode_) {
      case Mode::kPlain:
        if (!WriteBy(capped, Clock::time_point::max())) ++dropped_;
        return nullptr;
      case Mode::kHolding: {
        Drain(Clock::time_point::min());
        bool partlyOut = false;
        if (held_.empty()) {
          const size_t size = capped.size();
          if (WriteBy(capped, Clock::time_point::min(), &capped)) return nullptr;
          // Part of it is out: the rest is kept whatever the cap, or the
          // next line would continue this one.
          partlyOut = capped.size() != size;
          frontStarted_ = partlyOut;
        }
        if (!partlyOut && heldBytes_ + capped.size() > kMaxHeldLogBytes) {
          ++dropped_;
          return nullptr;
        }
        heldBytes_ += capped.size();
        held_.push_back(std::move(capped));
        return nullptr;
      }
      case Mode::kReleased: {
        // After a line cut off part-way, the next one starts a line.
        if (torn_) capped.insert(0, 1, '\n');
        const size_t size = capped.size();
        const bool whole = WriteBy(capped, deadline_, &capped);
        if (!whole) ++dropped_;
        if (capped.size() != size) torn_ = !whole;
        return nullptr;
      }
      case Mode::kEnded:
        ++dropped_;
        return nullptr;
    }
    return nullptr;
  }

  void Hold() override {
    if (mode_ == Mode::kPlain) mode_ = Mode::kHolding;
  }

  void Release(Clock::time_point deadline) override {
    if (mode_ == Mode::kReleased || mode_ == Mode::kEnded) return;
    deadline_ = deadline;
    mode_ = Mode::kReleased;
    Drain(deadline);
    torn_ = frontStarted_ && !held_.empty();
    dropped_ += held_.size();
    held_.clear();
    heldBytes_ = 0;
  }

  bool Released() const override { return mode_ == Mode::kReleased || mode_ == Mode::kEnded; }
  bool Ended() const override { return mode_ == Mode::kEnded; }

  int WaitFd() override { return mode_ == Mode::kHolding && !held_.empty() ? fd_ : -1; }
  void WaitFdReady() override {
    if (mode_ == Mode::kHolding) Drain(Clock::time_point::min());
  }
  void WriterStalled(Clock::duration stalled) override {
    if (mode_ != Mode::kHolding || !held_.empty() || stalled < kStallBeforeEnd) return;
    struct stat st;
    if (::fstat(fd_, &st) != 0 || !S_ISFIFO(st.st_mode)) return;
    int unread = 0;
    if (::ioctl(fd_, FIONREAD, &unread) != 0 || unread != 0) return;
    // Everything written was read, and the answer is not: the reader of
    // standard error waits for its end first.
    const int null = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    if (null < 0) return;
    ::dup2(null, fd_);
    ::close(null);
    mode_ = Mode::kEnded;
  }
  size_t Dropped() const override { return dropped_; }

 private:
  // Writes the held lines in order until one is not taken whole by deadline
  // (time_point::min(): without waiting at all).
  void Drain(Clock::time_point deadline) {
    while (!held_.empty()) {
      std::string& front = held_.front();
      const size_t before = front.size();
      const bool whole = WriteBy(front, deadline, &front);
      heldBytes_ -= before - front.size();
      if (!whole) {
        if (front.size() != before) frontStarted_ = true;
        return;
      }
      held_.pop_front();
      frontStarted_ = false;
    }
  }

  // Writes data, waiting for room until deadline (time_point::max(): for as
  // long as it takes; min(): not at all). True once it is all written. With
  // rest, what was not written is left there.
  bool WriteBy(std::string_view data, Clock::time_point deadline, std::string* rest = nullptr) {
    if (!kind_) kind_ = WriteKindOf(fd_);
    const size_t size = data.size();
    bool ok = true;
    while (!data.empty()) {
      if (*kind_ != WriteKind::kPlain) {
        const int wait =
            deadline == Clock::time_point::min() ? 0 : PollMillis(deadline, Clock::now());
        pollfd p = {fd_, POLLOUT, 0};
        const int ready = ::poll(&p, 1, wait);
        if (ready < 0 && errno == EINTR) continue;
        if (ready == 0) {
          if (wait != 0 && PollMillis(deadline, Clock::now()) != 0) continue;
          ok = false;
          break;
        }
        if (ready < 0) {
          ok = false;
          break;
        }
      }
      const ssize_t n = WriteSome(fd_, *kind_, data);
      if (n < 0) {
        if (errno == EINTR || errno == EAGAIN) continue;
        // A closed or broken standard error loses the line, as a plain
        // write would.
        data = {};
        break;
      }
      data.remove_prefix(static_cast<size_t>(n));
    }
    if (rest != nullptr) rest->erase(0, size - data.size());
    return ok;
  }

  int fd_;
  std::optional<WriteKind> kind_;  // learnt at the first write
  Mode mode_ = Mode::kPlain;
  Clock::time_point deadline_ = Clock::time_point::max();
  std::deque<std::string> held_;
  size_t heldBytes_ = 0;
  bool frontStarted_ = false;  // the first held line is partly written
  bool torn_ = false;          // the last line written was cut off part-way
  size_t dropped_ = 0;
};

}  // namespace

std::unique_ptr<HeldWriter> NewHeldWriter(int fd) { return std::make_unique<heldWriterImpl>(fd); }

HeldWriter& ProcessStderr() {
  static HeldWriter* const w = NewHeldWriter(STDERR_FILENO).release();
  return *w;
}

}  // namespace common::io
