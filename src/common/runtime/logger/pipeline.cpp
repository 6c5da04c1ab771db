/*
 * Turns each log record into one JSON line and sends it to a chosen output. PipelineLevelOf and
 * DerivePipelineSettings map a logger configuration to a threshold and a destination.
 * BuildPipeline picks a writer, file descriptor or discarding output for that destination and
 * wraps it in a Pipeline. Pipeline::Write filters by threshold, then by an optional per-level
 * Sampler, encodes the record and hands it to the output. A write failure is reported on a shared
 * stderr writer instead of being returned, while Sync passes straight through to the output.
 */
#include "common/runtime/logger/pipeline.h"

#include <unistd.h>

#include <cerrno>

#include "common/io/fd.h"

namespace common::runtime::logger {
namespace {

class WriterPipelineOutput : public PipelineOutput {
 public:
  explicit WriterPipelineOutput(std::shared_ptr<io::Writer> w) : w_(std::move(w)) {}
  // A null writer makes every line vanish without an error.
  exception::Error Write(std::string_view line) override { return w_ ? w_->Write(line) : nullptr; }
  exception::Error Sync() override { return nullptr; }

 private:
  std::shared_ptr<io::Writer> w_;
};

class FdPipelineOutput : public PipelineOutput {
 public:
  explicit FdPipelineOutput(int fd) : fd_(fd) {}
  exception::Error Write(std::string_view line) override {
    // The lock makes one line's WriteAll finish before another thread's starts, so lines sent
    // through one output do not interleave.
    std::lock_guard lock(mu_);
    return io::WriteAll(fd_, line, "");
  }
  exception::Error Sync() override {
    if (::fsync(fd_) == 0) return nullptr;
    // Pipes, sockets and terminals cannot be synced, and nothing is held
    // back for them: every line was handed over by write already.
    if (errno == EINVAL || errno == EROFS || errno == ENOTSUP) return nullptr;
    return exception::MakeOsError("sync", fd_ == 1 ? "/dev/stdout" : "/dev/stderr", errno);
  }

 private:
  int fd_;
  std::mutex mu_;
};

class DiscardPipelineOutput : public PipelineOutput {
 public:
  exception::Error Write(std::string_view) override { return nullptr; }
  exception::Error Sync() override { return nullptr; }
};

// The lowest level is -1, so the slot is counted from it.
size_t SlotOf(PipelineLevel level) {
  // kDebug (-1) maps to slot 0 and kAboveError (3) to slot 4, matching the five counters of
  // Sampler.
  const int slot = static_cast<int>(level) + 1;
  return static_cast<size_t>(slot);
}

}  // namespace

PipelineLevel PipelineLevelOf(const LogLevel& level) {
  if (level == TRACE() || level == DEBUG()) return PipelineLevel::kDebug;
  if (level == INFO()) return PipelineLevel::kInfo;
  if (level == WARN()) return PipelineLevel::kWarning;
  if (level == ERROR()) return PipelineLevel::kError;
  if (level == FATAL()) return PipelineLevel::kAboveError;
  // OFF, a default-constructed level and any record not equal to one of these whole values fall
  // back to info.
  return PipelineLevel::kInfo;
}

PipelineSettings DerivePipelineSettings(Config& config) {
  PipelineSettings s;
  // Only an exact match to kFormatJSON sets json; "json" in lower case does not.
  s.json = config.Format == kFormatJSON;
  s.threshold = PipelineLevelOf(config.Level);
  s.destination = config.destination();
  return s;
}

std::shared_ptr<PipelineOutput> WriterOutput(std::shared_ptr<io::Writer> w) {
  return std::make_shared<WriterPipelineOutput>(std::move(w));
}
std::shared_ptr<PipelineOutput> FdOutput(int fd) { return std::make_shared<FdPipelineOutput>(fd); }
std::shared_ptr<PipelineOutput> DiscardOutput() {
  return std::make_shared<DiscardPipelineOutput>();
}

bool Sampler::Allow(PipelineLevel level, const util::Instant& t) {
  std::lock_guard lock(mu_);
  Counter& c = counters_[SlotOf(level)];
  uint64_t n;
  // An interval lasts from its first record until reset_at; the very first record, or one at or
  // after reset_at, starts a fresh count at 1.
  if (c.started && t < c.reset_at) {
    n = ++c.count;
  } else {
    c.started = true;
    // The interval ends exactly kTickSeconds after the record that opened it, keeping its
    // nanoseconds, so intervals are not aligned to whole seconds.
    c.reset_at = util::Instant{t.sec + kTickSeconds, t.nsec, 0};
    n = c.count = 1;
  }
  // With kFirst and kThereafter both 100, records 1 to 100 pass. Record 150 gives (150-100)%100 =
  // 50 and is dropped, while 200 gives 0 and passes, as do 300, 400 and so on.
  return n <= kFirst || (n - kFirst) % kThereafter == 0;
}

Pipeline::Pipeline(PipelineLevel threshold, bool sampled, std::shared_ptr<PipelineOutput> output,
                   std::shared_ptr<io::Writer> error_output)
    : threshold_(threshold),
      sampler_(sampled ? std::make_unique<Sampler>() : nullptr),
      output_(std::move(output)),
      error_output_(std::move(error_output)) {}

void Pipeline::Write(PipelineLevel level, const util::Instant& now, std::string_view caller,
                     const LogContent& content, const Host& host, const Service& service) {
  if (!Enabled(level)) return;
  // Sampling follows the threshold check, so records below the threshold never use up the
  // sampler's count.
  if (sampler_ && !sampler_->Allow(level, now)) return;
  std::string line = "{";
  {
    // The encoder lives only in this block, so it is done before the closing brace and newline are
    // appended; fields are emitted in this fixed order.
    ObjectEncoder enc(line);
    if (!caller.empty()) enc.AddString("Caller", caller);
    enc.AddObject("Event", content.Event);
    enc.AddObject("Host", host);
    enc.AddObject("Service", service);
    enc.AddObject("Resource", content.Resource);
  }
  line += "}\n";
  exception::Error err = output_->Write(line);
  // The failure goes only to error_output_; the caller of Write never learns of it.
  if (err && error_output_) {
    // The report starts with the record's own time in UTC, for example 2024-05-06T07:08:09.5Z.
    std::string report = util::FormatRFC3339Nano(util::InUTC(now));
    report += " write error: ";
    report += exception::MessageOf(err);
    report += '\n';
    (void)error_output_->Write(report);  // the report of a failure has no report of its own
  }
}

exception::Error Pipeline::Sync() { return output_->Sync(); }

std::pair<std::unique_ptr<Pipeline>, exception::Error> BuildPipeline(
    const PipelineSettings& settings, std::shared_ptr<io::Writer> file_writer) {
  // One stderr writer is made on first use and shared as the error output of every pipeline built
  // here.
  static const std::shared_ptr<io::Writer> stderr_writer = io::NewFdWriter(2, false);
  std::shared_ptr<PipelineOutput> output;
  bool sampled = true;
  const Destination& dest = settings.destination;
  if (dest == FILE_DEST()) {
    output = WriterOutput(std::move(file_writer));
    // FILE is the only destination left unsampled; the standard streams and unknown destinations
    // get the sampler.
    sampled = false;
  } else if (dest == STDOUT_DEST()) {
    output = FdOutput(1);
  } else if (dest == STDERR_DEST()) {
    output = FdOutput(2);
  } else if (dest == MEMORY_DEST()) {
    return {nullptr, exception::MakeError("no output can be opened for memory://")};
  } else {
    // Any destination other than the four named ones discards its lines.
    output = DiscardOutput();
  }
  return {std::make_unique<Pipeline>(settings.threshold, sampled, std::move(output), stderr_writer),
          nullptr};
}

}  // namespace common::runtime::logger
