/*
 * Tests the size-rotating log file writer and BackupName in a temporary directory, with a manual
 * clock so that rotated names can be predicted. A Fixture points each writer at logs/kelvane.log
 * with no backup or age limit and no compression unless a test asks for them, so the background
 * worker leaves the directory alone except where a test checks it. Pruning and compression finish
 * after Write returns, so tests that depend on the worker poll with Eventually. The last test
 * forks a child that exits while a compression runs, then checks from the parent what the child
 * left on disk.
 */
#include "common/runtime/logger/file_writer.h"

#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <set>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "common/runtime/logger/testing.h"
#include "common/runtime/util/testing.h"

namespace common::runtime::logger {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;
using util::testing::ManualClock;

// 2024-05-06T07:08:09.123456789Z
util::Instant May6() {
  // Builds the fixed moment every rotated name is stamped from. FromCivilUTC gives whole seconds,
  // so the nanoseconds are set afterwards; BackupName shows only their milliseconds, .123.
  util::CivilTime c;
  c.year = 2024;
  c.month = 5;
  c.day = 6;
  c.hour = 7;
  c.minute = 8;
  c.second = 9;
  util::Instant t = util::FromCivilUTC(c);
  t.nsec = 123456789;
  return t;
}

util::Instant DaysBefore(util::Instant t, int days) {
  // Shifts only the seconds, 86400 per day, and keeps nanoseconds and offset, so the backup test
  // can stamp files 1, 11, 21, 31 and 41 days old.
  t.sec -= int64_t{days} * 86400;
  return t;
}

// Reads the whole file as bytes. A missing file gives an empty string, so a content check fails
// instead of throwing.
std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void WriteFile(const std::string& path, const std::string& data) {
  std::ofstream(path, std::ios::binary) << data;
}

// Lists only the direct entries, by file name, so a test can compare the whole directory,
// temporary files included, with an exact set.
std::set<std::string> Names(const std::string& dir) {
  std::set<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) names.insert(e.path().filename().string());
  return names;
}

// Masking with 07777 keeps the permission, setuid, setgid and sticky bits and drops the file-type
// bits, so a regular file created 0600 compares equal to 0600u.
mode_t ModeOf(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

// Waits for the background worker to reach a state; the bound (30 s) is
// generous and only keeps a broken worker from hanging the suite.
bool Eventually(const std::function<bool()>& done) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (std::chrono::steady_clock::now() < deadline) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  // Checks once more after the deadline, so a state reached during the last sleep still counts.
  return done();
}

// Decompresses through zlib and returns the content, or a bracketed marker when the file cannot be
// opened or read, so a failed equality check prints a readable reason.
std::string Gunzip(const std::string& path) {
  gzFile gz = gzopen(path.c_str(), "rb");
  if (gz == nullptr) return "<cannot open>";
  std::string out;
  char buf[8192];
  int n;
  while ((n = gzread(gz, buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
  int err = 0;
  const char* msg = gzerror(gz, &err);
  std::string status = err == Z_OK ? "" : std::string("<error ") + msg + ">";
  gzclose(gz);
  return status.empty() ? out : status;
}

// Each test gets a fresh temporary directory. path lies in a logs subdirectory that does not exist
// yet, so the writer has to create it.
struct Fixture {
  TempDir dir;
  std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>(May6());
  std::string path = dir / "logs/kelvane.log";

  // Limits of 0 turn off count and age pruning, and compress defaults to false, so rotated files
  // keep their plain names unless a test sets limits. The shared clock lets a test move the
  // stamps.
  RotationSettings Settings(int64_t max_bytes, bool compress = false) const {
    RotationSettings s;
    s.path = path;
    s.max_bytes = max_bytes;
    s.max_backups = 0;
    s.max_age_days = 0;
    s.compress = compress;
    s.clock = clock;
    return s;
  }
};

// The cases are an absolute path, a shifted offset that must still print in UTC, a dotted
// directory holding a dot-free file (no extension), and a double extension where only .gz follows
// the stamp, with 5000000 ns shown as .005.
TEST(BackupNameTest, StampsUtcMillisecondsBeforeTheExtension) {
  util::Instant shifted = May6();
  shifted.offset = 2 * 3600;  // the same moment shown two hours east
  struct Case {
    std::string path;
    util::Instant t;
    std::string want;
  } cases[] = {
      {"/var/log/kelvane_agent_plugin.log", May6(),
       "/var/log/kelvane_agent_plugin-2024-05-06T07-08-09.123.log"},
      {"kelvane.log", shifted, "kelvane-2024-05-06T07-08-09.123.log"},
      {"dir.d/noext", May6(), "dir.d/noext-2024-05-06T07-08-09.123"},
      {"a/b.tar.gz", util::FromUnix(0, 5000000), "a/b.tar-1970-01-01T00-00-00.005.gz"},
  };
  for (const auto& c : cases) EXPECT_EQ(BackupName(c.path, c.t), c.want) << c.path;
}

TEST(RotatingFileWriterTest, OpensOnFirstWriteWithPrivateFileAndOpenDirectories) {
  Fixture f;
  // Fixing the umask makes the checked modes independent of the environment; umask 022 changes
  // neither 0600 nor 0755.
  mode_t old_mask = ::umask(022);
  auto w = NewRotatingFileWriter(f.Settings(100));
  EXPECT_FALSE(fs::exists(f.dir / "logs")) << "nothing is created before the first write";
  ASSERT_EQ(w->Write("one\n"), nullptr);
  ASSERT_EQ(w->Write("two\n"), nullptr);
  ::umask(old_mask);
  EXPECT_EQ(ReadFile(f.path), "one\ntwo\n");
  EXPECT_EQ(ModeOf(f.path), 0600u);
  EXPECT_EQ(ModeOf(f.dir / "logs"), 0755u);
}

TEST(RotatingFileWriterTest, AppendsToExistingFileAndReopensAfterClose) {
  Fixture f;
  fs::create_directories(f.dir / "logs");
  WriteFile(f.path, "old\n");
  auto w = NewRotatingFileWriter(f.Settings(100));
  ASSERT_EQ(w->Write("new\n"), nullptr);
  ASSERT_EQ(w->Close(), nullptr);
  // Appends to the existing file rather than truncating it. After Close, this write reopens the
  // same file without rotating, since 4 + 4 + 6 = 14 bytes stay under 100.
  ASSERT_EQ(w->Write("again\n"), nullptr);
  EXPECT_EQ(ReadFile(f.path), "old\nnew\nagain\n");
  EXPECT_EQ(Names(f.dir / "logs"), std::set<std::string>{"kelvane.log"});
}

TEST(RotatingFileWriterTest, RotatesBeforeAWriteThatWouldPassTheMaximum) {
  Fixture f;
  auto w = NewRotatingFileWriter(f.Settings(10));
  // With max_bytes 10, two 5-byte writes fill the file to exactly 10.
  ASSERT_EQ(w->Write("1234\n"), nullptr);
  ASSERT_EQ(w->Write("6789\n"), nullptr) << "exactly the maximum stays in one file";
  ::chmod(f.path.c_str(), 0640);
  // Advancing 1 ms stamps the backup 09.124. The 4-byte write would take 10 bytes to 14, so the
  // file rotates first.
  f.clock->AdvanceMillis(1);
  ASSERT_EQ(w->Write("abc\n"), nullptr);
  const std::string first = f.dir / "logs/kelvane-2024-05-06T07-08-09.124.log";
  EXPECT_EQ(ReadFile(first), "1234\n6789\n");
  EXPECT_EQ(ReadFile(f.path), "abc\n");
  EXPECT_EQ(ModeOf(f.path), 0640u) << "the new file keeps the old file's mode";

  // Two seconds later the stamp is 11.124. 4 + 8 = 12 bytes passes 10, so the file holding abc
  // rotates in turn.
  f.clock->AdvanceMillis(2000);
  ASSERT_EQ(w->Write("defghij\n"), nullptr);
  EXPECT_EQ(ReadFile(f.dir / "logs/kelvane-2024-05-06T07-08-11.124.log"), "abc\n");
  EXPECT_EQ(ReadFile(f.path), "defghij\n");
}

TEST(RotatingFileWriterTest, RotatesAnExistingFileOnOpenWhenTheFirstWriteWouldPassTheMaximum) {
  Fixture f;
  fs::create_directories(f.dir / "logs");
  WriteFile(f.path, "12345678\n");
  auto w = NewRotatingFileWriter(f.Settings(10));
  // The 9-byte file already on disk counts toward the limit: 9 + 4 = 13 > 10. The first write
  // therefore rotates it, stamped 09.123 because the clock has not moved.
  ASSERT_EQ(w->Write("abc\n"), nullptr);
  EXPECT_EQ(ReadFile(f.dir / "logs/kelvane-2024-05-06T07-08-09.123.log"), "12345678\n");
  EXPECT_EQ(ReadFile(f.path), "abc\n");
}

TEST(RotatingFileWriterTest, RefusesASingleWriteLongerThanTheMaximum) {
  Fixture f;
  auto w = NewRotatingFileWriter(f.Settings(10));
  ASSERT_EQ(w->Write("keep\n"), nullptr);
  // 11 bytes cannot fit even in an empty 10-byte file, so the whole write is refused. The earlier
  // content stays, and the writer still accepts the next write.
  io::Error err = w->Write(std::string(11, 'x'));
  ASSERT_NE(err, nullptr);
  EXPECT_EQ(err->Message(), "write length 11 exceeds maximum file size 10");
  EXPECT_EQ(ReadFile(f.path), "keep\n");
  EXPECT_EQ(Names(f.dir / "logs"), std::set<std::string>{"kelvane.log"}) << "no rotation either";
  EXPECT_EQ(w->Write("next\n"), nullptr);
}

TEST(RotatingFileWriterTest, UnusablePathsGiveErrorsAndTouchNothing) {
  Fixture f;
  // A log path that is a directory is neither written nor moved aside, even
  // for a write that would rotate it.
  fs::create_directories(f.path);
  auto w = NewRotatingFileWriter(f.Settings(5000));
  EXPECT_NE(w->Write("line\n"), nullptr);
  EXPECT_NE(w->Write(std::string(4999, 'x')), nullptr);
  EXPECT_TRUE(fs::is_directory(f.path));
  EXPECT_EQ(Names(f.dir / "logs"), std::set<std::string>{"kelvane.log"});

  // A directory that cannot be made (its parent is a file).
  WriteFile(f.dir / "plain", "x");
  RotationSettings s = f.Settings(100);
  s.path = f.dir / "plain/sub/kelvane.log";
  // Building the writer raises no error. The failure to create plain/sub shows only at the first
  // write.
  EXPECT_NE(NewRotatingFileWriter(s)->Write("line\n"), nullptr);
}

TEST(RotatingFileWriterTest, KeepsTheNewestBackupsAndDropsOldOnes) {
  Fixture f;
  fs::create_directories(f.dir / "logs");
  const util::Instant now = May6();
  // Ten days apart, newest first; one already compressed.
  std::vector<std::string> backups;
  // Backup i is 10 * i + 1 days old. Backup 1 gets .gz; the count case keeping 0, 1 and 2 shows
  // that an already compressed file still counts as a backup.
  for (int i = 0; i < 5; ++i) {
    backups.push_back(BackupName(f.path, DaysBefore(now, 10 * i + 1)));
    if (i == 1) backups.back() += ".gz";
    WriteFile(backups.back(), "backup\n");
  }
  // Files that only look alike stay.
  WriteFile(f.dir / "logs/kelvane-notastamp.log", "x");
  WriteFile(f.dir / "logs/other-2024-05-01T00-00-00.000.log", "x");

  // Survivors by index: a count of 3 keeps the three newest, 15 days keeps the 1- and 11-day-old
  // ones, and both limits together keep what both allow, only backup 0.
  struct Case {
    const char* name;
    int64_t max_backups;
    int64_t max_age_days;
    std::vector<size_t> kept;
  } cases[] = {
      {"count", 3, 0, {0, 1, 2}},
      {"age", 0, 15, {0, 1}},  // 1 and 11 days old stay, 21 does not
      {"both", 1, 15, {0}},
  };
  for (const auto& c : cases) {
    // Recreates every backup before each case, since the previous case's worker deleted some of
    // them.
    for (const auto& b : backups) WriteFile(b, "backup\n");
    RotationSettings s = f.Settings(100);
    s.max_backups = c.max_backups;
    s.max_age_days = c.max_age_days;
    // Each case gets a fresh writer. Its first write opens the file and starts the worker that
    // prunes.
    auto w = NewRotatingFileWriter(s);
    ASSERT_EQ(w->Write("x\n"), nullptr);
    std::set<std::string> want = {"kelvane.log", "kelvane-notastamp.log",
                                  "other-2024-05-01T00-00-00.000.log"};
    for (size_t k : c.kept) want.insert(fs::path(backups[k]).filename().string());
    // Waits for the worker to reach the wanted set, then compares once more so that a mismatch
    // prints both sets.
    EXPECT_TRUE(Eventually([&] { return Names(f.dir / "logs") == want; })) << c.name;
    EXPECT_EQ(Names(f.dir / "logs"), want) << c.name;
  }
}

TEST(RotatingFileWriterTest, CompressesRotatedFilesToValidGzip) {
  Fixture f;
  auto w = NewRotatingFileWriter(f.Settings(200 * 1024, /*compress=*/true));
  std::string first;
  // Each line is at most 5 + 6 + 19 = 30 bytes. Stopping within 40 bytes of 200 KiB means none of
  // these writes rotates.
  for (int i = 0; first.size() + 40 < 200 * 1024; ++i) {
    std::string line = "line " + std::to_string(i * 7919 % 100003) + " of the first file\n";
    ASSERT_EQ(w->Write(line), nullptr);
    first += line;
  }
  ::chmod(f.path.c_str(), 0640);
  ASSERT_EQ(w->Write(std::string(100, 'z') + "\n"), nullptr);  // rotates
  const std::string backup = f.dir / "logs/kelvane-2024-05-06T07-08-09.123.log";
  const std::string archive = backup + ".gz";
  // The plain backup exists until the archive replaces it, so done means the .gz is present and
  // the backup is gone.
  ASSERT_TRUE(Eventually([&] { return fs::exists(archive) && !fs::exists(backup); }))
      << "compression did not finish";
  EXPECT_EQ(Gunzip(archive), first);
  std::string head = ReadFile(archive).substr(0, 2);
  EXPECT_EQ(head, "\x1f\x8b") << "gzip magic";
  EXPECT_EQ(ModeOf(archive), 0640u) << "the archive keeps the backup's mode";
  EXPECT_EQ(Names(f.dir / "logs"),
            (std::set<std::string>{"kelvane.log", fs::path(archive).filename().string()}))
      << "no temporary file is left";
}

TEST(RotatingFileWriterTest, SeveralMegabytesWithOneMegabyteFilesKeepTheNewestArchives) {
  Fixture f;
  RotationSettings s = f.Settings(1048576, /*compress=*/true);
  s.max_backups = 2;
  auto w = NewRotatingFileWriter(s);
  // Each line is 1024 bytes, so exactly 1024 lines fill the 1 MiB limit and the 1025th write
  // rotates.
  const std::string line = std::string(1023, 'x') + "\n";
  // The loop makes 3082 writes, advancing the clock 1 ms before each. Rotations come at writes
  // 1025, 2049 and 3073, stamped 09.123 plus that many ms (10.148, 11.172 and 12.196), and 10
  // lines remain in the live file.
  for (int i = 0; i < 3 * 1024 + 10; ++i) {
    f.clock->AdvanceMillis(1);
    ASSERT_EQ(w->Write(line), nullptr);
  }
  EXPECT_EQ(fs::file_size(f.path), 10u * 1024u);
  // Three rotations: the first backup is pruned, the other two compressed.
  std::set<std::string> want = {"kelvane.log", "kelvane-2024-05-06T07-08-11.172.log.gz",
                                "kelvane-2024-05-06T07-08-12.196.log.gz"};
  EXPECT_TRUE(Eventually([&] { return Names(f.dir / "logs") == want; }));
  EXPECT_EQ(Names(f.dir / "logs"), want);
  // max_backups 2 drops the 10.148 backup. Each kept archive holds one full file: 1024 lines ×
  // 1024 = 1048576 bytes.
  EXPECT_EQ(Gunzip(f.dir / "logs/kelvane-2024-05-06T07-08-12.196.log.gz").size(), 1048576u);
}

// A scratch directory a death-test child can find: named after the parent.
std::string ExitTestDir(pid_t owner) {
  // An unset or empty TMPDIR falls back to /tmp. Parent and child build the same path, the parent
  // from its own pid and the child from its parent's.
  const char* base = std::getenv("TMPDIR");
  return std::string(base && *base ? base : "/tmp") + "/kelvane-exit-" + std::to_string(owner);
}

// 16 MiB that deflate cannot shrink much, so compressing it takes a while.
std::string Payload() {
  // Each byte is the top eight bits of a 32-bit state advanced by a fixed multiply-and-add. The
  // sequence is the same on every call, so the parent can compare with a fresh copy.
  std::string data(16u << 20, '\0');
  uint32_t x = 12345;
  for (char& c : data) {
    x = x * 1103515245u + 12345u;
    c = static_cast<char>(x >> 24);
  }
  return data;
}

bool HasTemporary(const std::string& dir) {
  for (const auto& name : Names(dir)) {
    // A .gz.tmp anywhere in a name marks a compression in progress.
    if (name.find(".gz.tmp") != std::string::npos) return true;
  }
  return false;
}

// Starts compressing a large backup and exits while it runs.
void CompressThenExit(const std::string& dir) {
  std::error_code ec;
  fs::remove_all(ExitTestDir(::getpid()), ec);  // the child's own, unused
  const std::string path = dir + "/app.log";
  // Plants a 16 MiB backup stamped at May6 before the writer exists. With no count or age limit,
  // the worker that starts on the first open compresses it rather than deleting it.
  WriteFile(BackupName(path, May6()), Payload());
  RotationSettings s;
  s.path = path;
  s.max_bytes = 1 << 20;
  s.max_backups = 0;
  s.max_age_days = 0;
  s.clock = std::make_shared<ManualClock>(May6());
  // A function-local static is destroyed during std::exit, unlike a local variable, so the writer
  // is torn down inside the exit sequence.
  static std::shared_ptr<io::WriteCloser> w = NewRotatingFileWriter(s);
  (void)w->Write("x\n");  // a failed write starts no compression, which shows below
  // Exits with 3 if compression never got under way, so the test shows it.
  std::exit(Eventually([&] { return HasTemporary(dir); }) ? 0 : 3);
}

TEST(RotatingFileWriterDeathTest, ExitLeavesNoPartialArchive) {
  // The threadsafe style runs the test binary again in the child, whose parent is this process.
  // That is why the child finds the directory through getppid.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const std::string dir = ExitTestDir(::getpid());
  fs::remove_all(dir);
  fs::create_directories(dir);
  // The child exits with 0 only after it has seen a temporary file, so a compression was under way
  // at exit.
  EXPECT_EXIT(CompressThenExit(ExitTestDir(::getppid())), ::testing::ExitedWithCode(0), "");
  const std::string backup = BackupName(dir + "/app.log", May6());
  EXPECT_FALSE(HasTemporary(dir)) << "the abandoned temporary file is removed";
  // Compression may finish just before exit, so both outcomes pass. A finished archive must
  // decompress to the full payload with the backup gone; an abandoned one must leave the backup
  // byte for byte.
  if (fs::exists(backup + ".gz")) {
    EXPECT_FALSE(fs::exists(backup));
    EXPECT_TRUE(Gunzip(backup + ".gz") == Payload()) << "a finished archive is complete";
  } else {
    EXPECT_TRUE(ReadFile(backup) == Payload()) << "an abandoned compression keeps the backup";
  }
  fs::remove_all(dir);
}

}  // namespace
}  // namespace common::runtime::logger
