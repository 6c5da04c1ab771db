/*
 * Tests how the kernel statistics text is parsed and how the file is read through HostFiles.
 * ParseKernelBootTime cases fix which btime lines are accepted and the exact error messages.
 * ReadKernelBootTime cases use a FakeHostFiles with prepared contents, an endless reader to show
 * the read stops at the cap, and a real FIFO to show that the host's file opener refuses a
 * non-regular file.
 */
#include "kvane/bootup/kernel_boot_time.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

#include "kvane/util/testing.h"

namespace kvane::bootup {
namespace {

using kvane::util::testing::FakeHostFiles;

// The same folding as in the collector tests: an error first, then none, then the RFC 3339 time.
std::string Show(const BootTime& t) {
  if (t.second) return "error: " + t.second->Message();
  if (!t.first) return "none";
  return common::runtime::util::FormatRFC3339Nano(*t.first);
}

// The shape of the kernel's file on a small host.
const std::string kStat =
    "cpu  10132153 290696 3084719 46828483 16683 0 25195 0 0 0\n"
    "cpu0 1393280 32966 572056 13343292 6130 0 17875 0 0 0\n"
    "intr 1462898 0 9 0 0 0 0 0 0 1 0 0 0 0 0 0\n"
    "ctxt 115315133\n"
    "btime 1709626364\n"
    "processes 86031\n"
    "procs_running 2\n"
    "procs_blocked 0\n"
    "softirq 229245889 94 60001584 13619 5175704 2471304 0 14 80617 0 91001557\n";

// Only "btime", one blank and decimal digits is accepted. Extra blanks, a tab, a sign, a fraction
// or a carriage return make the line malformed. Leading zeros are allowed, and the first btime
// line wins over a later one.
TEST(ParseKernelBootTimeTest, StrictBtimeLine) {
  struct Case {
    const char* name;
    std::string stat;
    bool truncated;
    std::string want;  // RFC 3339, or "error: " and the whole message
  };
  // Zero and anything past 9999-12-31T23:59:59Z are out of range; the 26-digit value is reported
  // as such rather than wrapping. Quote keeps 64 bytes, which here are the 6 of "btime " and 58
  // x's, then appends "...".
  const Case cases[] = {
      {"Host", kStat, false, "2024-03-05T08:12:44Z"},
      {"LastLineWithoutNewline", "ctxt 1\nbtime 1709626364", false, "2024-03-05T08:12:44Z"},
      {"FirstOfTwo", "btime 1709626364\nbtime 1\n", false, "2024-03-05T08:12:44Z"},
      {"OtherKeyStartingAlike", "btimex 5\nbtime 1709626364\n", false, "2024-03-05T08:12:44Z"},
      {"LastSecondOfYear9999", "btime 253402300799\n", false, "9999-12-31T23:59:59Z"},
      {"Missing", "cpu  1 2 3\nctxt 7\n", false, "error: no btime line"},
      {"Empty", "", false, "error: no btime line"},
      {"UnfinishedLineOfPrefix", "ctxt 7\nbtime 1709626364", true,
       "error: no btime line in the first 1048576 bytes"},
      {"Letters", "btime soon\n", false, "error: malformed btime line \"btime soon\""},
      {"Negative", "btime -5\n", false, "error: malformed btime line \"btime -5\""},
      {"Fraction", "btime 1709626364.5\n", false,
       "error: malformed btime line \"btime 1709626364.5\""},
      {"TwoBlanks", "btime  1709626364\n", false,
       "error: malformed btime line \"btime  1709626364\""},
      {"Tab", "btime\t1709626364\n", false, "error: malformed btime line \"btime\t1709626364\""},
      {"TrailingBlank", "btime 1709626364 \n", false,
       "error: malformed btime line \"btime 1709626364 \""},
      {"CarriageReturn", "btime 1709626364\r\n", false,
       "error: malformed btime line \"btime 1709626364\r\""},
      {"NoValue", "btime\n", false, "error: malformed btime line \"btime\""},
      {"Zero", "btime 0\n", false, "error: btime \"0\" out of range"},
      {"Year10000", "btime 253402300800\n", false, "error: btime \"253402300800\" out of range"},
      {"BeyondSixtyFourBits", "btime 99999999999999999999999999\n", false,
       "error: btime \"99999999999999999999999999\" out of range"},
      {"LeadingZeros", "btime 0001709626364\n", false, "2024-03-05T08:12:44Z"},
      {"LongGarbageQuotedShort", "btime " + std::string(100, 'x') + "\n", false,
       "error: malformed btime line \"btime " + std::string(58, 'x') + "\"..."},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Show(ParseKernelBootTime(c.stat, c.truncated)), c.want) << c.name;
  }
}

// A file that never ends, as a misbehaving mount could present.
class EndlessReader : public common::io::ReadCloser {
 public:
  // served counts every byte handed out, so the test can bound how much was asked of the reader.
  explicit EndlessReader(size_t* served) : served_(served) {}
  // Fills every request with '7' and never reports an end or an error, so only the caller's cap
  // stops reading.
  common::exception::Error Read(char* buf, size_t size, size_t& got) override {
    std::memset(buf, '7', size);
    got = size;
    *served_ += size;
    return nullptr;
  }
  common::exception::Error Close() override { return nullptr; }

 private:
  size_t* served_;
};

TEST(ReadKernelBootTimeTest, BoundedReadOfTheFile) {
  const std::string path = "/host/proc/stat";
  // filler alone is longer than the cap, so a btime line after it lies beyond the bytes read.
  const std::string filler = "intr " + std::string(kKernelStatCap, '0') + "\n";
  struct Case {
    const char* name;
    std::optional<std::string> text;  // none: no such file
    std::string want;
  };
  const Case cases[] = {
      {"Host", kStat, "2024-03-05T08:12:44Z"},
      {"BtimeBeforeAHugeLine", "btime 1709626364\n" + filler, "2024-03-05T08:12:44Z"},
      {"BtimeBeyondTheCap", filler + "btime 1709626364\n",
       "error: /host/proc/stat: no btime line in the first 1048576 bytes"},
      // The line "btime 1709626364" has 16 bytes: the whole file fits the
      // cap, or its last byte does not and the cut line is not taken.
      {"FileOfExactlyTheCap", std::string(kKernelStatCap - 16, '\n') + "btime 1709626364",
       "2024-03-05T08:12:44Z"},
      {"FileOneByteBeyondTheCap", std::string(kKernelStatCap - 15, '\n') + "btime 1709626364",
       "error: /host/proc/stat: no btime line in the first 1048576 bytes"},
      {"Missing", std::nullopt, "error: open /host/proc/stat"},
  };
  // Prefix comparison, since the missing-file message continues past "open <path>".
  for (const Case& c : cases) {
    FakeHostFiles files;
    if (c.text) files.files[path] = *c.text;
    std::string got = Show(ReadKernelBootTime(files, path));
    EXPECT_EQ(got.substr(0, c.want.size()), c.want) << c.name;
  }

  // The endless file has no newline within the cap, so the read ends with the truncated-prefix
  // error. Keeping served within cap + 1 shows the reader was asked for no more than the one probe
  // byte beyond the cap.
  FakeHostFiles endless;
  size_t served = 0;
  endless.openFile = [&](const std::string&) { return std::make_unique<EndlessReader>(&served); };
  EXPECT_EQ(Show(ReadKernelBootTime(endless, path)),
            "error: /host/proc/stat: no btime line in the first 1048576 bytes");
  EXPECT_LE(served, kKernelStatCap + 1);
}

// The host's own files: a FIFO that no process writes in place of the
// statistics file is refused at once instead of holding the open.
TEST(ReadKernelBootTimeTest, FifoInPlaceOfTheFileIsRefused) {
  // mkdtemp rewrites the X's in place, hence the writable buffer from data().
  std::string dir = ::testing::TempDir() + "kelvane-kernel-XXXXXX";
  ASSERT_NE(::mkdtemp(dir.data()), nullptr);
  const std::string fifo = dir + "/stat";
  // Opening a FIFO with no writer for reading would block. The expected message shows the FIFO is
  // reported as a read error, since it is not a regular file.
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  EXPECT_EQ(Show(ReadKernelBootTime(*kvane::util::GetHostFiles(), fifo)),
            "error: read " + fifo + ": not a regular file");
  ::unlink(fifo.c_str());
  ::rmdir(dir.c_str());
}

}  // namespace
}  // namespace kvane::bootup
