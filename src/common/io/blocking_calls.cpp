#include "common/io/blocking_calls.h"

#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <utility>

namespace common::io {
namespace {

class RunDeadlineError : public exception::ErrorBase {
 public:
  std::string Message() const override { return "the run's deadline passed"; }
};

// The helper's stack: the calls are a system call or two each, with their
// buffers on the heap; this leaves room for a sanitizer's run-time.
constexpr size_t kHelperStack = 256 << 10;

struct Job {
  std::function<void()> call;
  std::shared_ptr<bool> done;  // under Shared::mu; null for a posted call
};

// What the helper thread and the callers share. The helper holds it too, so
// it outlives the object that made it for as long as a call is running.
struct Shared {
  std::mutex mu;
  std::condition_variable wake;
  std::deque<Job> queue;
  bool closing = false;
  // Counts finished calls; a waiter polls it beside the stop descriptor.
  int done = -1;

  ~Shared() {
    if (done >= 0) ::close(done);
  }
};

void* HelperMain(void* arg) {
  // Owns one reference to the shared state for the life of the thread.
  std::unique_ptr<std::shared_ptr<Shared>> holder(static_cast<std::shared_ptr<Shared>*>(arg));
  Shared& s = **holder;
  for (;;) {
    Job job;
    {
      std::unique_lock lock(s.mu);
      s.wake.wait(lock, [&] { return !s.queue.empty() || s.closing; });
      if (s.queue.empty()) break;
      job = std::move(s.queue.front());
      s.queue.pop_front();
    }
    job.call();
    // What the call held goes now, on this thread: closing a file may wait
    // on its file system too.
    job.call = nullptr;
    if (job.done) {
      {
        std::lock_guard lock(s.mu);
        *job.done = true;
      }
      const uint64_t one = 1;
      // The counter cannot overflow at one per call; a failed write leaves
      // the waiter to its deadline, which is the bound it had anyway.
      (void)!::write(s.done, &one, sizeof one);
    }
  }
  return nullptr;
}

class BlockingCallsImpl : public BlockingCalls {
 public:
  BlockingCallsImpl() : shared_(std::make_shared<Shared>()) {
    shared_->done = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  }

  ~BlockingCallsImpl() override {
    std::lock_guard lock(shared_->mu);
    shared_->closing = true;
    shared_->wake.notify_one();
  }

  exception::Error Run(const RunBounds& bounds, std::function<void()> call) override {
    if (exception::Error ended = BoundsEnded(bounds)) return ended;
    auto done = std::make_shared<bool>(false);
    if (!hand(Job{std::move(call), done})) {
      // No helper could be made (threads or memory exhausted): the call runs
      // here, as it would without one, rather than not at all.
      return nullptr;
    }
    for (;;) {
      {
        std::lock_guard lock(shared_->mu);
        if (*done) return nullptr;
      }
      if (exception::Error stop = StopError(bounds.StopFd)) return stop;
      const int wait = PollMillis(bounds.Deadline, Clock::now());
      if (wait == 0) return std::make_shared<RunDeadlineError>();
      pollfd p[2] = {{shared_->done, POLLIN, 0}, {bounds.StopFd, POLLIN, 0}};
      const int ready = ::poll(p, bounds.StopFd >= 0 ? 2 : 1, wait);
      if (ready < 0 && errno != EINTR) return exception::MakeOsError("poll", "", errno);
      if (ready > 0 && p[0].revents != 0) {
        uint64_t count;
        (void)!::read(shared_->done, &count, sizeof count);
      }
    }
  }

  void Post(std::function<void()> call) override { (void)hand(Job{std::move(call), nullptr}); }

 private:
  // Queues job for the helper, starting the helper first when there is none
  // yet. When none can be started, runs the job here and gives false.
  bool hand(Job job) {
    std::unique_lock lock(shared_->mu);
    if (!started_ && !start()) {
      lock.unlock();
      job.call();
      return false;
    }
    shared_->queue.push_back(std::move(job));
    shared_->wake.notify_one();
    return true;
  }

  // Under shared_->mu.
  bool start() {
    if (shared_->done < 0) return false;
    pthread_attr_t attr;
    if (::pthread_attr_init(&attr) != 0) return false;
    ::pthread_attr_setstacksize(&attr, kHelperStack);
    ::pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
    // The stop signals stay with the run's own thread, whose blocking calls
    // they interrupt; the helper inherits this mask.
    sigset_t all, previous;
    sigfillset(&all);
    ::pthread_sigmask(SIG_SETMASK, &all, &previous);
    auto* arg = new std::shared_ptr<Shared>(shared_);
    pthread_t thread;
    const int rc = ::pthread_create(&thread, &attr, HelperMain, arg);
    ::pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    ::pthread_attr_destroy(&attr);
    if (rc != 0) {
      delete arg;
      return false;
    }
    started_ = true;
    return true;
  }

  std::shared_ptr<Shared> shared_;
  bool started_ = false;  // under shared_->mu
};

}  // namespace

exception::Error BoundsEnded(const RunBounds& bounds) {
  if (exception::Error stop = StopError(bounds.StopFd)) return stop;
  if (PollMillis(bounds.Deadline, Clock::now()) == 0) return std::make_shared<RunDeadlineError>();
  return nullptr;
}

bool IsRunDeadlineError(const exception::Error& err) {
  return dynamic_cast<const RunDeadlineError*>(err.get()) != nullptr;
}

std::shared_ptr<BlockingCalls> NewBlockingCalls() { return std::make_shared<BlockingCallsImpl>(); }

std::shared_ptr<BlockingCalls> ProcessBlockingCalls() {
  // Never destroyed: the helper may be inside a call when the process exits.
  static auto* const calls = new std::shared_ptr<BlockingCalls>(NewBlockingCalls());
  return *calls;
}

}  // namespace common::io
