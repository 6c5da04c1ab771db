/*
 * Tests the administrator check against group files served from memory, against read failures and
 * counting fakes, and through the shared instance GetUserUtil returns. Each userUtilImpl is built
 * over a fileUtilImpl with the process parser, or over CountingFileUtil to watch how often the
 * file is read. FileUtil tests cover open errors and the refusal of FIFOs, devices, directories
 * and oversized files on the real host. A last test covers which lines IsHistoryClosingLine takes
 * as a history file's closing line.
 */
#include "kvane/util/user_util.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <ostream>
#include <set>

#include "common/env/testing.h"
#include "common/exception/exception.h"
#include "kvane/util/history.h"
#include "kvane/util/testing.h"

namespace kvane::util {
namespace {

using testing::CapturedLog;
using testing::FakeHostFiles;

// admins must each check true and others must each check false over the same group text.
struct AdminCase {
  const char* name;
  std::string group;  // the text of /etc/group
  std::vector<std::string> admins;
  std::vector<std::string> others;
};

void PrintTo(const AdminCase& c, std::ostream* os) { *os << c.name; }

class CheckIsAdminTest : public ::testing::TestWithParam<AdminCase> {};

// Uses the default path kGroupFile and the default administrator groups of the config, so the sudo
// member list decides.
TEST_P(CheckIsAdminTest, FollowsTheSudoMemberList) {
  const AdminCase& c = GetParam();
  auto files = std::make_shared<FakeHostFiles>();
  files->files[kGroupFile] = c.group;
  CapturedLog log;
  userUtilImpl util(std::make_shared<fileUtilImpl>(files, common::procParser::GetParser()),
                    log.get());
  for (const std::string& user : c.admins) EXPECT_TRUE(util.CheckIsAdmin(user)) << user;
  for (const std::string& user : c.others) EXPECT_FALSE(util.CheckIsAdmin(user)) << user;
  // A readable file never logs, whatever the answers were.
  EXPECT_EQ(log.text(), "");
}

// Each case stands alone; for example, RootIsNotSpecial expects the gid 27 and a root member of
// another group to count for nothing.
INSTANTIATE_TEST_SUITE_P(
    GroupFiles, CheckIsAdminTest,
    ::testing::Values(
        AdminCase{"Members",
                  "root:x:0:\nsudo:x:27:alice,bob\n",
                  {"alice", "bob"},
                  {"carol", "Alice", "al", ""}},
        AdminCase{"NoMembers", "sudo:x:27:\n", {}, {"alice", ""}},
        AdminCase{"EmptyPasswordFieldShiftsFields", "sudo::27:alice\n", {}, {"alice"}},
        AdminCase{"BlankAfterCommaKept", "sudo:x:27:alice, bob\n", {"alice", " bob"}, {"bob"}},
        AdminCase{"FifthField", "sudo:x:27:alice:extra\n", {}, {"alice"}},
        AdminCase{"LaterSudoLineWins", "sudo:x:27:alice\nsudo:x:27:bob\n", {"bob"}, {"alice"}},
        AdminCase{"RootIsNotSpecial",
                  "root:x:0:root\nsudo:x:27:alice\nadm:x:4:carol\n",
                  {"alice"},
                  {"root", "carol", "27"}},
        AdminCase{"NoSudoGroup", "wheel:x:10:alice\n", {}, {"alice"}},
        AdminCase{"EmptyFile", "", {}, {"alice"}},
        // An empty piece (trailing or doubled comma) never names a user.
        AdminCase{"EmptyPieceIsNobody", "sudo:x:27:alice,,bob,\n", {"alice", "bob"}, {""}},
        AdminCase{
            "CrLfLineEnds", "root:x:0:\r\nsudo:x:27:alice,bob\r\n", {"alice", "bob"}, {"bob\r"}},
        AdminCase{"BlankLines", "\n\nsudo:x:27:alice\n\n", {"alice"}, {}},
        AdminCase{
            "NameIsCaseSensitive", "SUDO:x:27:alice\nsudo:x:27:Bob\n", {"Bob"}, {"alice", "bob"}},
        // Reading stops at an over-long line: a sudo line after it is never seen.
        AdminCase{"OverlongLineEndsTheFile",
                  "sudo:x:27:alice\n" + std::string(70000, 'x') + "\nsudo:x:27:bob\n",
                  {"alice"},
                  {"bob"}}),
    [](const ::testing::TestParamInfo<AdminCase>& info) { return std::string(info.param.name); });

// Serves the group file's text up to a point, then fails the read there, as
// a disk error would.
class BrokenGroupFiles : public FakeHostFiles {
 public:
  // Serves the first failAt bytes of text, then fails the read with EIO instead of reaching end of
  // file.
  BrokenGroupFiles(std::string text, size_t failAt) : text_(std::move(text)), failAt_(failAt) {}
  std::pair<common::env::Stream, common::exception::Error> Open(const std::string& path,
                                                                int64_t) override {
    class stream : public common::io::ReadCloser {
     public:
      stream(std::string_view head, std::string path) : head_(head), path_(std::move(path)) {}
      // Copies as much of the rest as fits in buf; once nothing is left it returns EIO with got 0.
      // For "abc" and size 2 that is "ab", then "c", then the error.
      Error Read(char* buf, size_t size, size_t& got) override {
        got = std::min(size, head_.size());
        std::memcpy(buf, head_.data(), got);
        head_.remove_prefix(got);
        return got > 0 ? nullptr : common::exception::MakeOsError("read", path_, EIO);
      }
      Error Close() override { return nullptr; }

     private:
      std::string_view head_;
      std::string path_;
    };
    // The stream's view borrows text_, so this fake must outlive every stream it opens.
    return {std::make_unique<stream>(std::string_view(text_).substr(0, failAt_), path), nullptr};
  }

 private:
  std::string text_;
  size_t failAt_;
};

// Both failing cases stop before the later sudo line that names bob, so only an error path
// explains a false for both names.
TEST(CheckIsAdminFailureTest, UnreadableGroupFileIsLoggedAndFalse) {
  // Alice's line is replaced by a later one: a read that stops after it must
  // not make her an administrator.
  const std::string group = "sudo:x:27:alice\nroot:x:0:\nsudo:x:27:bob\n";
  struct Case {
    const char* name;
    std::shared_ptr<FakeHostFiles> files;
    std::string reason;
  };
  // FailsAfterALine cuts at the start of "root", delivering only the first sudo line; FailsMidLine
  // cuts inside the last sudo line, before "bob".
  const Case cases[] = {
      {"Missing", std::make_shared<FakeHostFiles>(), "open /etc/group: No such file or directory"},
      {"FailsAfterALine", std::make_shared<BrokenGroupFiles>(group, group.find("root")),
       "read /etc/group: Input/output error"},
      {"FailsMidLine", std::make_shared<BrokenGroupFiles>(group, group.find("bob")),
       "read /etc/group: Input/output error"},
  };
  for (const Case& c : cases) {
    CapturedLog log;
    userUtilImpl util(std::make_shared<fileUtilImpl>(c.files, common::procParser::GetParser()),
                      log.get());
    EXPECT_FALSE(util.CheckIsAdmin("alice")) << c.name;
    EXPECT_FALSE(util.CheckIsAdmin("bob")) << c.name;
    // The log line is the title, a space, then the formatted reason, which ends with the error's
    // own message.
    EXPECT_NE(log.text().find("Unable to fetch Data Unable to find admin rights for user : alice. "
                              "Reason : " +
                              c.reason),
              std::string::npos)
        << c.name << ": " << log.text();
  }
}

// Records every path and separator it is asked for and returns the preset data and err, both empty
// unless a test sets them.
class CountingFileUtil : public FileUtil {
 public:
  std::pair<std::shared_ptr<common::procParser::Data>, Error> GetData(
      const std::string& path, const std::string& sep) override {
    calls.emplace_back(path, sep);
    return {data, err};
  }
  std::vector<std::pair<std::string, std::string>> calls;
  std::shared_ptr<common::procParser::Data> data;
  Error err;
};

// A parse error is logged like a read error and gives false; null data with no error also gives
// false, after one read of the default path with ":".
TEST(CheckIsAdminFailureTest, ParseErrorOrNoDataIsFalse) {
  CapturedLog log;
  auto failing = std::make_shared<CountingFileUtil>();
  failing->err = common::exception::New("Index out of range");
  userUtilImpl failed(failing, log.get());
  EXPECT_FALSE(failed.CheckIsAdmin("alice"));
  EXPECT_NE(log.text().find("Index out of range"), std::string::npos);

  auto empty = std::make_shared<CountingFileUtil>();  // no data, no error
  userUtilImpl nothing(empty, log.get());
  EXPECT_FALSE(nothing.CheckIsAdmin("alice"));
  ASSERT_EQ(empty->calls.size(), 1u);
  EXPECT_EQ(empty->calls[0], (std::pair<std::string, std::string>{"/etc/group", ":"}));
}

// Parses text through the real fileUtilImpl so the counting fake can return genuine parsed data.
std::shared_ptr<common::procParser::Data> ParseGroup(const std::string& text) {
  auto files = std::make_shared<FakeHostFiles>();
  files->files["/g"] = text;
  auto [data, err] = fileUtilImpl(files, common::procParser::GetParser()).GetData("/g", ":");
  EXPECT_EQ(err, nullptr);
  return data;
}

// AdminMembers and a userUtilImpl over the same parsed data must agree for every case. The broken
// line has an empty password field, so frank never counts.
TEST(AdminGroupsTest, MembersOfAnyListedGroup) {
  const std::string group =
      "root:x:0:\n"
      "sudo:x:27:alice,bob\n"
      "wheel:x:10:carol,alice\n"
      "admin:x:115:dave\n"
      "adm:x:4:erin\n"
      "broken::11:frank\n";
  struct Case {
    const char* name;
    std::vector<std::string> groups;
    std::set<std::string> admins;
  };
  const Case cases[] = {
      {"SudoOnly", {"sudo"}, {"alice", "bob"}},
      {"WheelAndAdmin", {"wheel", "admin"}, {"carol", "alice", "dave"}},
      {"UserInTwoGroups", {"sudo", "wheel"}, {"alice", "bob", "carol"}},
      {"GroupAbsent", {"staff"}, {}},
      {"AbsentBesidePresent", {"staff", "admin"}, {"dave"}},
      {"EmptyList", {}, {}},
      {"ThreeFieldLineNeverCounts", {"broken"}, {}},
      {"NameIsExact", {"Sudo", "sudo "}, {}},
  };
  auto data = ParseGroup(group);
  ASSERT_NE(data, nullptr);
  // The empty name is asked in every case and must always be false.
  const std::vector<std::string> everyone = {"alice", "bob",   "carol", "dave",
                                             "erin",  "frank", "root",  ""};
  for (const Case& c : cases) {
    auto members = AdminMembers(*data, c.groups);
    EXPECT_EQ(std::set<std::string>(members.begin(), members.end()), c.admins) << c.name;

    auto files = std::make_shared<CountingFileUtil>();
    files->data = data;
    CapturedLog log;
    // A non-default path shows that the configured path, not kGroupFile, reaches GetData.
    userUtilImpl util(files, log.get(), "/host/etc/group", c.groups);
    for (const std::string& user : everyone) {
      EXPECT_EQ(util.CheckIsAdmin(user), c.admins.count(user) > 0) << c.name << " " << user;
    }
    // The group file is read once, from the given path, and only when a
    // group could make someone an administrator.
    if (c.groups.empty()) {
      // With no groups, CheckIsAdmin returns before loading, so no read is made.
      EXPECT_TRUE(files->calls.empty()) << c.name;
    } else {
      EXPECT_EQ(files->calls,
                (std::vector<std::pair<std::string, std::string>>{{"/host/etc/group", ":"}}))
          << c.name;
    }
    EXPECT_EQ(log.text(), "") << c.name;
  }
}

TEST(AdminGroupsTest, GroupFileReadOnceForManyChecks) {
  auto files = std::make_shared<CountingFileUtil>();
  files->data = ParseGroup("sudo:x:27:u7,u1999\n");
  CapturedLog log;
  userUtilImpl util(files, log.get());
  int admins = 0;
  // Only u7 and u1999 are members, so exactly 2 of the 2000 checks are true, all answered from one
  // read.
  for (int i = 0; i < 2000; ++i) admins += util.CheckIsAdmin("u" + std::to_string(i));
  EXPECT_EQ(admins, 2);
  EXPECT_EQ(files->calls.size(), 1u);
}

TEST(AdminGroupsTest, FailedReadLoggedOncePerUserAndNeverRetried) {
  auto files = std::make_shared<CountingFileUtil>();
  files->err = common::exception::MakeOsError("open", "/host/etc/group", ENOENT);
  CapturedLog log;
  userUtilImpl util(files, log.get(), "/host/etc/group", {"sudo", "wheel"});
  // alice three times and bob twice give one line each; the empty name returns before the lock and
  // adds none, so the total is 2.
  for (const char* user : {"alice", "bob", "alice", "", "alice", "bob"}) {
    EXPECT_FALSE(util.CheckIsAdmin(user)) << user;
  }
  EXPECT_EQ(files->calls.size(), 1u);
  const std::string& text = log.text();
  // Restarts at the next character after a hit, so overlapping hits would also count.
  auto count = [&](const std::string& needle) {
    size_t n = 0;
    for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1))
      ++n;
    return n;
  };
  const std::string reason = ". Reason : open /host/etc/group: No such file or directory";
  EXPECT_EQ(count("Unable to fetch Data Unable to find admin rights for user : alice" + reason), 1u)
      << text;
  EXPECT_EQ(count("Unable to fetch Data Unable to find admin rights for user : bob" + reason), 1u)
      << text;
  EXPECT_EQ(count("Unable to find admin rights"), 2u) << text;
}

TEST(AdminGroupsTest, CollectorsAliveTogetherShareOneCheck) {
  model::KvanePluginConfig cfg;
  // first stays alive for the rest of the test, so the cached weak pointer still locks when second
  // asks.
  auto first = GetUserUtil(cfg);
  auto second = GetUserUtil(cfg);
  EXPECT_EQ(first.get(), second.get());
  // Other groups are another question: a check of their own answers it.
  cfg.AdminGroups = {"wheel"};
  // Changing AdminGroups alone breaks the match, so a new check is built.
  EXPECT_NE(GetUserUtil(cfg).get(), first.get());
}

// With the system's group database, the check asks through the Env its
// collectors run their commands through, and collectors over another Env get
// a check of their own.
TEST(AdminGroupsTest, SystemGroupsAreAskedThroughTheCollectorsEnv) {
  model::KvanePluginConfig cfg;
  cfg.AdminGroups = {"sudo"};
  cfg.AdminGroupsFromSystem = true;
  auto mine = std::make_shared<common::env::testing::FakeEnv>();
  mine->programs[{"getent", "group", "--", "sudo"}] = {"sudo:x:27:alice\n", nullptr};
  auto other = std::make_shared<common::env::testing::FakeEnv>();
  auto check = GetUserUtil(cfg, mine);
  EXPECT_EQ(GetUserUtil(cfg, mine).get(), check.get());
  // Asking with another Env replaces the cached one, but check stays usable because this test
  // still holds it.
  EXPECT_NE(GetUserUtil(cfg, other).get(), check.get());
  EXPECT_TRUE(check->CheckIsAdmin("alice"));
  EXPECT_EQ(mine->ran, std::vector<std::string>{"getent group -- sudo"});
  // The other Env's check was never asked, so nothing ran through it.
  EXPECT_TRUE(other->ran.empty());
}

TEST(FileUtilTest, OpenErrorAndNoStream) {
  auto host = std::make_shared<FakeHostFiles>();
  fileUtilImpl files(host, common::procParser::GetParser());
  auto [data, err] = files.GetData("/nope", ":");
  EXPECT_EQ(data, nullptr);
  ASSERT_NE(err, nullptr);
  EXPECT_EQ(err->Message(), "open /nope: No such file or directory");

  // The two lines parse to two entries; Map is keyed by the first field, and its Values still
  // include that field.
  host->files["/x"] = "a:b:c\nd:e\n";
  auto [ok, okErr] = files.GetData("/x", ":");
  ASSERT_EQ(okErr, nullptr);
  ASSERT_NE(ok, nullptr);
  EXPECT_EQ(ok->Lines.size(), 2u);
  EXPECT_EQ(ok->Map.at("d").Values, (std::vector<std::string>{"d", "e"}));
}

TEST(FileUtilTest, RefusesWhatIsNotABoundedRegularFile) {
  std::string dir = ::testing::TempDir() + "kelvane-fileutil-XXXXXX";
  ASSERT_NE(::mkdtemp(dir.data()), nullptr);
  const std::string fifo = dir + "/fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const std::string huge = dir + "/huge";
  std::FILE* f = std::fopen(huge.c_str(), "w");
  ASSERT_NE(f, nullptr);
  std::fclose(f);
  // Sparse truncation makes the file one byte over the limit without writing data; the expected
  // message shows the limit is 67108864 bytes.
  ASSERT_EQ(::truncate(huge.c_str(), kMaxSystemFileBytes + 1), 0);  // sparse
  struct Case {
    std::string path;
    std::string wantErr;
  };
  const Case cases[] = {
      // A FIFO without a writer would block the open for good.
      {fifo, "read " + fifo + ": not a regular file"},
      {"/dev/zero", "read /dev/zero: not a regular file"},
      {dir, "read " + dir + ": not a regular file"},
      {huge, "read " + huge + ": larger than 67108864 bytes"},
      {dir + "/missing", "open " + dir + "/missing: No such file or directory"},
  };
  // Uses the real host files, since these cases need the real file types.
  fileUtilImpl files(GetHostFiles(), common::procParser::GetParser());
  for (const Case& c : cases) {
    auto [data, err] = files.GetData(c.path, ":");
    EXPECT_EQ(data, nullptr) << c.path;
    EXPECT_EQ(common::exception::MessageOf(err), c.wantErr);
  }
  std::filesystem::remove_all(dir);
}

// Only a file name, one space, "begins" and more text count. A leading space, a doubled space, a
// missing date, and session or reboot lines do not.
TEST(HistoryClosingLineTest, RecognisesOnlyTheClosingLine) {
  struct Case {
    std::string line;
    bool closing;
  };
  const Case cases[] = {
      {"wtmp begins Tue May 20 00:00:00 2025", true},
      {"btmp begins Mon Mar  4 10:00:00 2024", true},
      {"wtmp.1 begins Mon Mar  4 10:00:00 2024", true},
      {"alice    pts/0        10.0.0.1         Tue May 20 10:00   still logged in", false},
      {"reboot   system boot  6.1.0-18-amd64   Tue May 20 09:00   still running", false},
      {" begins Tue", false},
      {"wtmp  begins Tue", false},
      {"wtmp begins", false},
      {"begins", false},
      {"", false},
  };
  for (const Case& c : cases) EXPECT_EQ(IsHistoryClosingLine(c.line), c.closing) << c.line;
}

}  // namespace
}  // namespace kvane::util
