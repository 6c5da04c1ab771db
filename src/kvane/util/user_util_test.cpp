#include "kvane/util/user_util.h"

#include <gtest/gtest.h>

#include <ostream>

#include "common/exception/exception.h"
#include "kvane/util/history.h"
#include "kvane/util/test_support.h"

namespace kvane::util {
namespace {

using testing::CapturedLog;
using testing::FakeEnv;

struct AdminCase {
  const char* name;
  std::string group;  // the text of /etc/group
  std::vector<std::string> admins;
  std::vector<std::string> others;
};

void PrintTo(const AdminCase& c, std::ostream* os) { *os << c.name; }

class CheckIsAdminTest : public ::testing::TestWithParam<AdminCase> {};

TEST_P(CheckIsAdminTest, FollowsTheSudoMemberList) {
  const AdminCase& c = GetParam();
  auto env = std::make_shared<FakeEnv>();
  env->files[kGroupFile] = c.group;
  CapturedLog log;
  userUtilImpl util(std::make_shared<fileUtilImpl>(env, common::procParser::GetParser()),
                    log.get());
  for (const std::string& user : c.admins) EXPECT_TRUE(util.CheckIsAdmin(user)) << user;
  for (const std::string& user : c.others) EXPECT_FALSE(util.CheckIsAdmin(user)) << user;
  EXPECT_EQ(log.text(), "");
}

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

TEST(CheckIsAdminFailureTest, UnreadableGroupFileIsLoggedAndFalse) {
  auto env = std::make_shared<FakeEnv>();  // serves no /etc/group
  CapturedLog log;
  userUtilImpl util(std::make_shared<fileUtilImpl>(env, common::procParser::GetParser()),
                    log.get());
  EXPECT_FALSE(util.CheckIsAdmin("alice"));
  EXPECT_NE(log.text().find("Unable to fetch Data Unable to find admin rights for user : alice. "
                            "Reason : open /etc/group: No such file or directory"),
            std::string::npos)
      << log.text();
}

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

TEST(CheckIsAdminFailureTest, ParseErrorOrNoDataIsFalse) {
  CapturedLog log;
  auto files = std::make_shared<CountingFileUtil>();
  userUtilImpl util(files, log.get());
  files->err = common::exception::New("Index out of range");
  EXPECT_FALSE(util.CheckIsAdmin("alice"));
  EXPECT_NE(log.text().find("Index out of range"), std::string::npos);
  files->err = nullptr;
  EXPECT_FALSE(util.CheckIsAdmin("alice"));  // no data, no error
  ASSERT_EQ(files->calls.size(), 2u);
  EXPECT_EQ(files->calls[0], (std::pair<std::string, std::string>{"/etc/group", ":"}));
}

TEST(FileUtilTest, OpenErrorAndNoStream) {
  auto env = std::make_shared<FakeEnv>();
  fileUtilImpl files(env, common::procParser::GetParser());
  auto [data, err] = files.GetData("/nope", ":");
  EXPECT_EQ(data, nullptr);
  ASSERT_NE(err, nullptr);
  EXPECT_EQ(err->Message(), "open /nope: No such file or directory");

  env->files["/x"] = "a:b:c\nd:e\n";
  auto [ok, okErr] = files.GetData("/x", ":");
  ASSERT_EQ(okErr, nullptr);
  ASSERT_NE(ok, nullptr);
  EXPECT_EQ(ok->Lines.size(), 2u);
  EXPECT_EQ(ok->Map.at("d").Values, (std::vector<std::string>{"d", "e"}));
}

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
