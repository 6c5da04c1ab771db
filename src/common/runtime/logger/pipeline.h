#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string_view>
#include <utility>

#include "common/exception/error.h"
#include "common/io/stream.h"
#include "common/runtime/logger/config.h"
#include "common/runtime/logger/event.h"
#include "common/runtime/util/time.h"

namespace common::runtime::logger {

// Levels of the JSON record pipeline, least severe first. kAboveError is
// the level FATAL records use: it only writes, it never stops the program.
enum class PipelineLevel : int {
  kDebug = -1,
  kInfo = 0,
  kWarning = 1,
  kError = 2,
  kAboveError = 3
};

// The pipeline level of a log level, comparing the whole record: TRACE and
// DEBUG give debug, INFO info, WARN warning, ERROR error, FATAL above error;
// OFF, the empty level and any other record give info.
PipelineLevel PipelineLevelOf(const LogLevel& level);

// What a logger's configuration makes of its pipeline.
struct PipelineSettings {
  // LogFormat "JSON": records carry the call site under "Caller". With any
  // other form the pipeline receives no records; only Sync reaches it.
  bool json = false;
  PipelineLevel threshold = PipelineLevel::kInfo;
  Destination destination;
};
PipelineSettings DerivePipelineSettings(Config& config);

// Where record lines go, and how they are committed.
class PipelineOutput {
 public:
  virtual ~PipelineOutput() = default;
  [[nodiscard]] virtual exception::Error Write(std::string_view line) = 0;
  [[nodiscard]] virtual exception::Error Sync() = 0;
};

// Lines go to w (shared with the logger's text lines); Sync has nothing to do.
std::shared_ptr<PipelineOutput> WriterOutput(std::shared_ptr<io::Writer> w);
// Lines go to a file descriptor not owned; Sync commits it where the
// descriptor supports that (pipes and terminals hold nothing to commit).
std::shared_ptr<PipelineOutput> FdOutput(int fd);
// Lines are dropped.
std::shared_ptr<PipelineOutput> DiscardOutput();

// Per level and per one-second interval (starting with its first record), the
// first 100 records pass, then every 100th.
class Sampler {
 public:
  static constexpr uint64_t kFirst = 100;
  static constexpr uint64_t kThereafter = 100;
  static constexpr int64_t kTickSeconds = 1;

  bool Allow(PipelineLevel level, const util::Instant& t);

 private:
  struct Counter {
    bool started = false;
    util::Instant reset_at;  // the end of the current interval
    uint64_t count = 0;
  };
  std::mutex mu_;
  std::array<Counter, 5> counters_;
};

// The structured record core: a threshold, optional sampling, and one line
// per record, {"Caller":..,"Event":{..},"Host":{..},"Service":{..},"Resource":{..}}.
// A failed write is reported on error_output, never to the caller.
class Pipeline {
 public:
  Pipeline(PipelineLevel threshold, bool sampled, std::shared_ptr<PipelineOutput> output,
           std::shared_ptr<io::Writer> error_output);

  bool Enabled(PipelineLevel level) const { return level >= threshold_; }
  // Writes the record when level reaches the threshold and the sampler lets
  // it pass. caller is "dir/file:line", or empty when unknown (no "Caller").
  void Write(PipelineLevel level, const util::Instant& now, std::string_view caller,
             const LogContent& content, const Host& host, const Service& service);
  [[nodiscard]] exception::Error Sync();

 private:
  PipelineLevel threshold_;
  std::unique_ptr<Sampler> sampler_;
  std::shared_ptr<PipelineOutput> output_;
  std::shared_ptr<io::Writer> error_output_;
};

// Builds the pipeline for settings. FILE writes to file_writer unsampled;
// STDOUT and STDERR to the standard streams, sampled; DISCARD to nothing,
// sampled. MEMORY names an output ("memory://") that cannot be opened: the
// result is then no pipeline and an error.
[[nodiscard]] std::pair<std::unique_ptr<Pipeline>, exception::Error> BuildPipeline(
    const PipelineSettings& settings, std::shared_ptr<io::Writer> file_writer);

}  // namespace common::runtime::logger
