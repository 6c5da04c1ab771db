/*
 * Checks the record pipeline with in-memory and real outputs. It covers the mapping of log levels
 * and configurations, the exact layout of a record line and threshold filtering. It also covers
 * sampling counts per level and interval, the reporting of write failures, the output
 * BuildPipeline picks for each destination, and FdOutput against a real pipe and file. Most tests
 * use Fixture, whose Pipeline sends lines and error reports to two shared strings; tests then
 * inspect those strings and count records by counting newlines.
 */
#include "common/runtime/logger/pipeline.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>

#include <gtest/gtest.h>

#include "common/runtime/logger/testing.h"

namespace common::runtime::logger {
namespace {

using testing::BufferWriter;

// Each record ends with exactly one newline, so this is the number of records written.
size_t Lines(const std::string& text) {
  return static_cast<size_t>(std::count(text.begin(), text.end(), '\n'));
}

struct Fixture {
  std::shared_ptr<std::string> out = std::make_shared<std::string>();
  std::shared_ptr<std::string> errors = std::make_shared<std::string>();
  // Fixed at 1714979289.5 seconds, which the error-report test shows as 2024-05-06T07:08:09.5Z.
  util::Instant now = util::FromUnix(1714979289, 500000000);
  LogContent content;
  Host host{"host01"};
  Service service = [] {
    Service s;
    s.Name = "KELVANE-PLUGIN";
    return s;
  }();

  // Lines go to out through a WriterOutput and failure reports go to errors, so tests read both
  // strings directly.
  std::unique_ptr<Pipeline> Make(PipelineLevel threshold, bool sampled) {
    return std::make_unique<Pipeline>(threshold, sampled,
                                      WriterOutput(std::make_shared<BufferWriter>(out)),
                                      std::make_shared<BufferWriter>(errors));
  }
  // Every record uses an empty caller, so no "Caller" field appears.
  void WriteMany(Pipeline& p, PipelineLevel level, int n, util::Instant at) {
    for (int i = 0; i < n; ++i) p.Write(level, at, "", content, host, service);
  }
};

TEST(PipelineTest, LevelOfComparesTheWholeRecord) {
  struct Case {
    LogLevel level;
    PipelineLevel want;
  } cases[] = {
      {TRACE(), PipelineLevel::kDebug},
      {DEBUG(), PipelineLevel::kDebug},
      {INFO(), PipelineLevel::kInfo},
      {WARN(), PipelineLevel::kWarning},
      {ERROR(), PipelineLevel::kError},
      {FATAL(), PipelineLevel::kAboveError},
      {OFF(), PipelineLevel::kInfo},
      {LogLevel{}, PipelineLevel::kInfo},
      {LogLevel{20, "ERROR ", ""}, PipelineLevel::kInfo},
      {LogLevel{0, " warn ", ""}, PipelineLevel::kInfo},
  };
  // Padded or lower-case names fall back to info, because PipelineLevelOf compares whole records
  // rather than names.
  for (const auto& c : cases) EXPECT_EQ(PipelineLevelOf(c.level), c.want) << c.level.name;

  Config cfg;
  cfg.Level = WARN();
  cfg.Format = "JSON";
  PipelineSettings s = DerivePipelineSettings(cfg);
  EXPECT_TRUE(s.json);
  EXPECT_EQ(s.threshold, PipelineLevel::kWarning);
  // A default Config leaves the destination at FILE.
  EXPECT_EQ(s.destination, FILE_DEST());
  cfg.Format = "json";
  EXPECT_FALSE(DerivePipelineSettings(cfg).json) << "only the exact form selects records";
}

TEST(PipelineTest, RecordLineLayout) {
  Fixture f;
  auto p = f.Make(PipelineLevel::kInfo, false);
  util::Instant date;
  ASSERT_TRUE(util::ParseRFC3339("2024-05-06T07:08:09.123456789Z", date));
  f.content.Event.Date = date;
  f.content.Event.LogLevel = "ERROR";
  f.content.Event.Message = "Unable to fetch Data Response failure: Status 500";
  f.content.Resource.CorrelationID = "kelvane-plugin";
  // The encoder writes Event.LogLevel under "Type" and CorrelationID under "CorrelationId", as the
  // expected line shows.
  p->Write(PipelineLevel::kError, f.now, "msgl/listener.cpp:57", f.content, f.host, f.service);
  // A record with every field empty still emits each object, with a zero date shown as
  // 0001-01-01T00:00:00Z and no Caller.
  p->Write(PipelineLevel::kInfo, f.now, "", LogContent{}, Host{}, Service{});
  EXPECT_EQ(*f.out,
            R"({"Caller":"msgl/listener.cpp:57","Event":{"Date":"2024-05-06T07:08:09.123456789Z",)"
            R"("Type":"ERROR","Message":"Unable to fetch Data Response failure: Status 500"},)"
            R"("Host":{"HostName":"host01"},"Service":{"Name":"KELVANE-PLUGIN"},)"
            R"("Resource":{"CorrelationId":"kelvane-plugin"}})"
            "\n"
            R"({"Event":{"Date":"0001-01-01T00:00:00Z"},"Host":{},"Service":{},"Resource":{}})"
            "\n");
}

TEST(PipelineTest, ThresholdDropsLessSevereRecords) {
  Fixture f;
  auto p = f.Make(PipelineLevel::kWarning, false);
  // With a warning threshold, debug and info are disabled, and their writes leave out empty.
  for (PipelineLevel l : {PipelineLevel::kDebug, PipelineLevel::kInfo}) {
    EXPECT_FALSE(p->Enabled(l));
    f.WriteMany(*p, l, 1, f.now);
  }
  EXPECT_EQ(*f.out, "");
  for (PipelineLevel l :
       {PipelineLevel::kWarning, PipelineLevel::kError, PipelineLevel::kAboveError}) {
    f.WriteMany(*p, l, 1, f.now);
  }
  EXPECT_EQ(Lines(*f.out), 3u);
}

TEST(PipelineTest, SamplingPassesTheFirstHundredThenEveryHundredthPerLevelAndSecond) {
  Fixture f;
  auto p = f.Make(PipelineLevel::kDebug, true);
  // Of 150 info records in one interval, only the first 100 pass.
  f.WriteMany(*p, PipelineLevel::kInfo, 150, f.now);
  EXPECT_EQ(Lines(*f.out), 100u);
  f.WriteMany(*p, PipelineLevel::kInfo, 49, f.now);
  EXPECT_EQ(Lines(*f.out), 100u) << "the 151st to 199th are dropped";
  f.WriteMany(*p, PipelineLevel::kInfo, 1, f.now);
  EXPECT_EQ(Lines(*f.out), 101u) << "the 200th passes";

  // Error records have their own counter, so all 100 of them pass even though info is past its
  // first hundred.
  f.WriteMany(*p, PipelineLevel::kError, 100, f.now);
  EXPECT_EQ(Lines(*f.out), 201u) << "each level counts on its own";

  util::Instant later = f.now;
  // now.nsec is 500000000, so later is 999999999 ns into the same second, still before reset_at at
  // now plus one second. The 201st info record gives (201-100)%100 = 1 and is dropped.
  later.nsec += 499999999;  // still inside the interval that began at the first record
  f.WriteMany(*p, PipelineLevel::kInfo, 1, later);
  EXPECT_EQ(Lines(*f.out), 201u);
  // later is now past reset_at, so the counter restarts and all 100 records pass.
  later.sec += 1;
  f.WriteMany(*p, PipelineLevel::kInfo, 100, later);
  EXPECT_EQ(Lines(*f.out), 301u) << "a new interval starts a new count";
}

TEST(PipelineTest, UnsampledPipelineWritesEveryRecord) {
  Fixture f;
  auto p = f.Make(PipelineLevel::kInfo, false);
  f.WriteMany(*p, PipelineLevel::kInfo, 150, f.now);
  EXPECT_EQ(Lines(*f.out), 150u);
}

TEST(PipelineTest, WriteFailuresAreReportedOnTheErrorOutput) {
  // An output that fails every call, showing where the pipeline sends each failure.
  class Failing : public PipelineOutput {
   public:
    exception::Error Write(std::string_view) override { return exception::MakeError("disk full"); }
    exception::Error Sync() override { return exception::MakeError("sync failed"); }
  };
  Fixture f;
  Pipeline p(PipelineLevel::kInfo, false, std::make_shared<Failing>(),
             std::make_shared<BufferWriter>(f.errors));
  p.Write(PipelineLevel::kInfo, f.now, "", f.content, f.host, f.service);
  EXPECT_EQ(*f.errors, "2024-05-06T07:08:09.5Z write error: disk full\n");
  // Sync errors are not reported on the error output but returned to the caller.
  ASSERT_NE(p.Sync(), nullptr);
  EXPECT_EQ(p.Sync()->Message(), "sync failed");
}

TEST(PipelineTest, BuildChoosesTheOutputByDestination) {
  Fixture f;
  auto shared = std::make_shared<BufferWriter>(f.out);
  PipelineSettings s;

  s.destination = FILE_DEST();
  auto [file, file_err] = BuildPipeline(s, shared);
  ASSERT_NE(file, nullptr);
  EXPECT_EQ(file_err, nullptr);
  // All 150 records arrive because FILE is unsampled.
  f.WriteMany(*file, PipelineLevel::kInfo, 150, f.now);
  EXPECT_EQ(Lines(*f.out), 150u) << "FILE shares the writer, unsampled";
  EXPECT_EQ(file->Sync(), nullptr);

  f.out->clear();
  s.destination = DISCARD_DEST();
  auto [discard, discard_err] = BuildPipeline(s, shared);
  ASSERT_NE(discard, nullptr);
  f.WriteMany(*discard, PipelineLevel::kInfo, 3, f.now);
  EXPECT_EQ(*f.out, "");
  EXPECT_EQ(discard->Sync(), nullptr);

  // MEMORY yields no pipeline, only an error.
  s.destination = MEMORY_DEST();
  auto [memory, memory_err] = BuildPipeline(s, shared);
  EXPECT_EQ(memory, nullptr);
  EXPECT_NE(memory_err, nullptr);
}

TEST(PipelineTest, FdOutputWritesWholeLinesAndSyncsWhatCanBeSynced) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  auto pipe_out = FdOutput(fds[1]);
  EXPECT_EQ(pipe_out->Write("{\"a\":1}\n"), nullptr);
  // fsync on a pipe fails with EINVAL, which FdOutput treats as success.
  EXPECT_EQ(pipe_out->Sync(), nullptr) << "a pipe holds nothing to commit";
  char buf[32] = {};
  ASSERT_EQ(::read(fds[0], buf, sizeof buf), 8);
  EXPECT_STREQ(buf, "{\"a\":1}\n");
  ::close(fds[1]);
  // With the write end closed the descriptor is no longer valid, and Write returns the error.
  EXPECT_NE(pipe_out->Write("x\n"), nullptr) << "a closed descriptor fails";
  ::close(fds[0]);

  testing::TempDir dir;
  int file = ::open((dir / "out").c_str(), O_WRONLY | O_CREAT, 0600);
  ASSERT_GE(file, 0);
  auto file_out = FdOutput(file);
  EXPECT_EQ(file_out->Write("line\n"), nullptr);
  // A regular file can be fsynced, so Sync succeeds here through fsync itself.
  EXPECT_EQ(file_out->Sync(), nullptr);
  ::close(file);
}

}  // namespace
}  // namespace common::runtime::logger
