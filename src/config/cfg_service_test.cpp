#include "config/cfg_service.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "common/exception/exception.h"
#include "config/cfg_dal.h"
#include "config/cfg_fields.h"
#include "config/testing.h"

namespace config {
namespace {

using common::exception::CodeOf;
using common::exception::MessageOf;

Error InnerOf(const Error& err) {
  auto* coded = dynamic_cast<const common::exception::Exception*>(err.get());
  return coded ? coded->GetInnerError() : nullptr;
}

std::string InnerCode(const Error& err) {
  auto* coded = dynamic_cast<const common::exception::Exception*>(err.get());
  return coded ? CodeOf(coded->GetInnerError()) : "";
}

std::string Show(const model::KvanePluginConfig& c) {
  std::string suffix;
  for (const auto& [k, v] : c.URLSuffix) suffix += k + "=" + v + ",";
  return "paths=" + c.PluginPath.KvaneCollection + "|" + c.PluginPath.KvaneUptime + "|" +
         c.PluginPath.Configuration + " suffix={" + suffix + "} level=" + c.LogLevel.value +
         " size=" + std::to_string(c.MaxLogFileSizeInMB) +
         " keep=" + std::to_string(c.OldLogFileToKeep) +
         " snapshot=" + std::to_string(c.SendSnapshotInSeconds);
}

const std::string kDefaults =
    "paths=/kelvane||/kelvane/configuration suffix={kelvaneCollection=/kelvane,} level= size=0 "
    "keep=0 snapshot=0";

using testing::PathDeps;

class StoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/kelvane-cfg-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    cfg_path_ = dir_ + "/kelvane_agent_plugin_cfg.json";
    deps_ = std::make_shared<PathDeps>(cfg_path_);
    dal_ = NewCfgDal(deps_);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  void Put(const std::string& path, const std::string& content) {
    std::ofstream(path, std::ios::binary) << content;
  }
  std::string Get(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  std::vector<std::string> Names() const {
    std::vector<std::string> out;
    for (const auto& e : std::filesystem::directory_iterator(dir_)) {
      out.push_back(e.path().filename().string());
    }
    std::sort(out.begin(), out.end());
    return out;
  }
  // A store with a cache of its own, as a fresh process would have.
  std::shared_ptr<CfgService> FreshStore() {
    caches_.push_back(std::make_unique<ConfigCache>());
    return NewCfgService(dal_, caches_.back().get());
  }

  std::string dir_, cfg_path_;
  std::shared_ptr<PathDeps> deps_;
  std::shared_ptr<CfgDal> dal_;
  std::vector<std::unique_ptr<ConfigCache>> caches_;
};

TEST_F(StoreTest, ConfigurationDefaults) {
  struct Case {
    const char* name;
    std::optional<std::string> content;  // none: no file
    std::string inner;  // the reader's code inside ErrKelvanePluginConfig; "" for none
    std::string want;
  } cases[] = {
      {"missing file", std::nullopt, "JSONFileNotFound", kDefaults},
      {"empty object", "{}", "", kDefaults},
      {"null document", "null", "", kDefaults},
      {"empty file", "", "JSONInvalidStream", kDefaults},
      {"blank file", " \n ", "JSONInvalidStream", kDefaults},
      {"not an object", "[1]", "JSONFailedToDeserialize", kDefaults},
      {"truncated", R"({"pluginPath":{"kvaneCollection":"/a")", "JSONFailedToDeserialize",
       kDefaults},
      {"nested 65 deep", R"({"x":)" + std::string(64, '[') + std::string(64, ']') + "}",
       "JSONFailedToDeserialize", kDefaults},
      {"larger than 4 MiB",
       R"({"pluginPath":{"kvaneCollection":"/big"},"pad":")" + std::string(4 << 20, ' ') + "\"}",
       "JSONInvalidFilePathOrUnableToRead", kDefaults},
      {"uptime suffix only", R"({"urlSuffix":{"kelvaneUptime":"/u"}})", "",
       "paths=/kelvane||/kelvane/configuration "
       "suffix={kelvaneCollection=/kelvane,kelvaneUptime=/u,}"
       " level= size=0 keep=0 snapshot=0"},
      {"empty state suffix", R"({"urlSuffix":{"kelvaneCollection":""}})", "", kDefaults},
      {"wrong member type drops suffixes",
       R"({"pluginPath":{"kvaneCollection":"/s","kelvaneUptime":"/u"},
          "urlSuffix":{"kelvaneCollection":"/c","kelvaneUptime":"/u"},
          "MaxLogFileSizeInMB":"ten","OldLogFileToKeep":3})",
       "JSONFailedToDeserialize",
       "paths=/s|/u|/kelvane/configuration suffix={kelvaneCollection=/kelvane,} level= size=0 "
       "keep=3 snapshot=0"},
      {"complete file",
       R"({"pluginPath":{"kvaneCollection":"/s","kelvaneUptime":"/u","configuration":"/c"},
          "urlSuffix":{"kelvaneCollection":"/bs","kelvaneUptime":"/bu"},"logLevel":"debug",
          "maxlogfilesizeinmb":7,"OldLogFileToKeep":2,"SendSnapshotInSeconds":3600})",
       "",
       "paths=/s|/u|/c suffix={kelvaneCollection=/bs,kelvaneUptime=/bu,} level=\"DEBUG\" size=7 "
       "keep=2 snapshot=3600"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove(cfg_path_);
    if (c.content) Put(cfg_path_, *c.content);
    auto store = FreshStore();
    auto [cfg, err] = store->GetKvanePluginConfig();
    EXPECT_EQ(CodeOf(err), c.inner.empty() ? "" : kErrKelvanePluginConfig);
    EXPECT_EQ(InnerCode(err), c.inner);
    EXPECT_EQ(Show(cfg), c.want);
    // Later calls serve the cached record without an error, even after the file changed.
    Put(cfg_path_, R"({"pluginPath":{"kvaneCollection":"/changed"}})");
    auto [again, again_err] = store->GetKvanePluginConfig();
    EXPECT_EQ(again_err, nullptr);
    EXPECT_EQ(Show(again), c.want);
  }
}

std::string ShowHostMembers(const model::KvanePluginConfig& c) {
  std::string groups;
  for (const auto& g : c.AdminGroups) groups += g + ",";
  return "groups=" + groups + " kernel=" + std::to_string(c.BootTimeFromKernel) +
         " stale=" + std::to_string(c.SkipStaleSessions) +
         " command=" + std::to_string(c.CommandTimeoutInSeconds) +
         " request=" + std::to_string(c.RequestTimeoutInSeconds) +
         (c.AdminGroupsFromSystem ? " from-system" : "") +
         (c.ConfigurationUpdates ? "" : " updates-off") +
         (c.AllowedHostNames.empty() ? "" : " hosts=" + std::to_string(c.AllowedHostNames.size()));
}

// A name list of n names of the given length each, as JSON.
std::string NameList(size_t n, size_t length) {
  std::string out = "[";
  for (size_t i = 0; i < n; ++i) {
    out += (i ? ",\"" : "\"") + std::string(length, 'g') + "\"";
  }
  return out + "]";
}

TEST_F(StoreTest, HostAndLimitMembers) {
  const std::string defaults = "groups=sudo, kernel=0 stale=0 command=10 request=30";
  struct Case {
    const char* name;
    std::string content;
    bool wantError;
    std::string want;  // empty: only the number of groups is looked at
    size_t wantGroups = 0;
  } cases[] = {
      {"absent", R"({})", false, defaults},
      {"all set",
       R"({"adminGroups":["sudo","wheel","admin"],"bootTimeFromKernel":true,
          "skipStaleSessions":true,"CommandTimeoutInSeconds":3,"RequestTimeoutInSeconds":5,
          "adminGroupsFromSystem":true})",
       false, "groups=sudo,wheel,admin, kernel=1 stale=1 command=3 request=5 from-system"},
      {"keys in another case", R"({"ADMINGROUPS":["wheel"],"BootTimeFromKernel":true})", false,
       "groups=wheel, kernel=1 stale=0 command=10 request=30"},
      {"empty group list", R"({"adminGroups":[]})", false,
       "groups= kernel=0 stale=0 command=10 request=30"},
      {"null leaves defaults", R"({"adminGroups":null,"skipStaleSessions":null})", false, defaults},
      {"group list with a number", R"({"adminGroups":["wheel",1],"skipStaleSessions":true})", true,
       "groups=sudo, kernel=0 stale=1 command=10 request=30"},
      {"group list not an array", R"({"adminGroups":"wheel"})", true, defaults},
      {"flag as text", R"({"bootTimeFromKernel":"true"})", true, defaults},
      {"flag as number", R"({"skipStaleSessions":1})", true, defaults},
      {"system groups flag as text", R"({"adminGroupsFromSystem":"yes"})", true, defaults},
      {"system groups off", R"({"adminGroupsFromSystem":false})", false, defaults},
      {"fractional timeout", R"({"CommandTimeoutInSeconds":1.5})", true, defaults},
      // The deadlines have an upper bound; a value above it is reported and
      // the default kept, the other members still read.
      {"timeouts at their bound",
       R"({"CommandTimeoutInSeconds":300,"RequestTimeoutInSeconds":300})", false,
       "groups=sudo, kernel=0 stale=0 command=300 request=300"},
      {"command timeout above its bound",
       R"({"CommandTimeoutInSeconds":301,"RequestTimeoutInSeconds":5})", true,
       "groups=sudo, kernel=0 stale=0 command=10 request=5"},
      {"request timeout of int64 max", R"({"RequestTimeoutInSeconds":9223372036854775807})", true,
       defaults},
      // The update switch fails closed: present and not true means off, and
      // a value that is not a boolean is reported too.
      {"updates off", R"({"configurationUpdates":false})", false, defaults + " updates-off"},
      {"updates on", R"({"configurationUpdates":true})", false, defaults},
      {"updates switch as the text false", R"({"configurationUpdates":"false"})", true,
       defaults + " updates-off"},
      {"updates switch as the text true", R"({"configurationUpdates":"true"})", true,
       defaults + " updates-off"},
      {"updates switch as 0", R"({"configurationUpdates":0})", true, defaults + " updates-off"},
      {"updates switch as 1", R"({"configurationUpdates":1})", true, defaults + " updates-off"},
      {"updates switch null", R"({"ConfigurationUpdates":null})", true, defaults + " updates-off"},
      // The name lists have caps on their count and their bytes; a list
      // beyond either is reported and the default kept.
      {"groups at the count cap", R"({"adminGroups":)" + NameList(256, 2) + "}", false, "", 256},
      {"groups above the count cap", R"({"adminGroups":)" + NameList(257, 1) + "}", true, defaults},
      {"groups at the byte cap", R"({"adminGroups":)" + NameList(2, 32768) + "}", false, "", 2},
      {"groups above the byte cap", R"({"adminGroups":)" + NameList(2, 32769) + "}", true,
       defaults},
      {"allowed host names", R"({"allowedHostNames":["a.example","b.example"]})", false,
       defaults + " hosts=2"},
      {"allowed host names above the count cap", R"({"allowedHostNames":)" + NameList(257, 1) + "}",
       true, defaults},
      {"allowed host names as a text", R"({"allowedHostNames":"a.example"})", true, defaults},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Put(cfg_path_, c.content);
    auto [cfg, err] = FreshStore()->GetKvanePluginConfig();
    EXPECT_EQ(InnerCode(err), c.wantError ? "JSONFailedToDeserialize" : "");
    if (c.want.empty()) {
      EXPECT_EQ(cfg.AdminGroups.size(), c.wantGroups);
    } else {
      EXPECT_EQ(ShowHostMembers(cfg), c.want);
    }
  }
}

TEST_F(StoreTest, ConfigurationIsADirectory) {
  std::filesystem::create_directory(cfg_path_);
  auto [cfg, err] = FreshStore()->GetKvanePluginConfig();
  EXPECT_EQ(InnerCode(err), "JSONInvalidFilePathOrUnableToRead");
  EXPECT_EQ(Show(cfg), kDefaults);
}

TEST_F(StoreTest, ExampleConfigurationIsValid) {
  deps_->SetConfigPath(KELVANE_EXAMPLES "/kelvane_agent_plugin_cfg.json");
  auto [cfg, err] = FreshStore()->GetKvanePluginConfig();
  EXPECT_EQ(err, nullptr);
  EXPECT_EQ(Show(cfg),
            "paths=/kelvane|/kelvane/uptime|/kelvane/configuration "
            "suffix={kelvaneCollection=/kelvane,kelvaneUptime=/kelvane/uptime,} level=\"INFO\" "
            "size=0 keep=0 snapshot=3600");
}

// A file that fails to decode after giving a snapshot period of a minute;
// the dal counts its reads, so sharing of the one-time read is visible.
std::shared_ptr<testing::FakeDal> BrokenDal() {
  auto dal = std::make_shared<testing::FakeDal>();
  dal->config.SendSnapshotInSeconds = 60;
  dal->configErr = common::exception::MakeError("broken");
  return dal;
}

// Records are compared through the field table (the fuzz target of the file
// does so): a change of any member makes two records differ.
TEST(ConfigRecordTest, EveryMemberIsCompared) {
  using model::KvanePluginConfig;
  struct Case {
    const char* name;
    void (*change)(KvanePluginConfig&);
  } cases[] = {
      {"state path", [](KvanePluginConfig& c) { c.PluginPath.KvaneCollection = "/x"; }},
      {"uptime path", [](KvanePluginConfig& c) { c.PluginPath.KvaneUptime = "/x"; }},
      {"configuration path", [](KvanePluginConfig& c) { c.PluginPath.Configuration = "/x"; }},
      {"destinations", [](KvanePluginConfig& c) { c.URLSuffix["kelvaneUptime"] = "/x"; }},
      {"level", [](KvanePluginConfig& c) { c.LogLevel = common::runtime::logger::DEBUG(); }},
      {"log size", [](KvanePluginConfig& c) { c.MaxLogFileSizeInMB = 3; }},
      {"log files kept", [](KvanePluginConfig& c) { c.OldLogFileToKeep = 3; }},
      {"snapshot period", [](KvanePluginConfig& c) { c.SendSnapshotInSeconds = 3; }},
      {"administrator groups", [](KvanePluginConfig& c) { c.AdminGroups.push_back("wheel"); }},
      {"kernel boot time", [](KvanePluginConfig& c) { c.BootTimeFromKernel = true; }},
      {"system groups", [](KvanePluginConfig& c) { c.AdminGroupsFromSystem = true; }},
      {"stale sessions", [](KvanePluginConfig& c) { c.SkipStaleSessions = true; }},
      {"command deadline", [](KvanePluginConfig& c) { c.CommandTimeoutInSeconds = 3; }},
      {"request deadline", [](KvanePluginConfig& c) { c.RequestTimeoutInSeconds = 3; }},
      {"updates switch", [](KvanePluginConfig& c) { c.ConfigurationUpdates = false; }},
      {"allowed host names", [](KvanePluginConfig& c) { c.AllowedHostNames.push_back("a.b"); }},
  };
  KvanePluginConfig base;
  model::FillDefaults(base);
  KvanePluginConfig same = base;
  EXPECT_TRUE(common::json::SameFields(base, same));
  for (const auto& c : cases) {
    KvanePluginConfig changed = base;
    c.change(changed);
    EXPECT_FALSE(common::json::SameFields(base, changed)) << c.name;
  }
}

TEST(ConfigCacheTest, StoresShareOneRead) {
  auto dal = BrokenDal();
  ConfigCache cache;
  auto [first, err] = NewCfgService(dal, &cache)->GetKvanePluginConfig();
  auto [second, err2] = NewCfgService(dal, &cache)->GetKvanePluginConfig();
  EXPECT_EQ(dal->configReads, 1);
  EXPECT_EQ(CodeOf(err), kErrKelvanePluginConfig);
  EXPECT_EQ(err2, nullptr);
  EXPECT_EQ(Show(first), Show(second));
  EXPECT_EQ(second.SendSnapshotInSeconds, 60);
}

TEST(ConfigCacheTest, ConcurrentFirstCallsReadOnce) {
  auto dal = BrokenDal();
  ConfigCache cache;
  std::atomic<int> errors{0}, complete{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&] {
      auto [cfg, err] = NewCfgService(dal, &cache)->GetKvanePluginConfig();
      if (err) ++errors;
      if (cfg.SendSnapshotInSeconds == 60 && cfg.PluginPath.KvaneCollection == "/kelvane") {
        ++complete;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(dal->configReads, 1);
  EXPECT_EQ(errors, 1);
  EXPECT_EQ(complete, 8);
}

TEST(ChecksumPathTest, Rules) {
  struct Case {
    std::string config, want;
  } cases[] = {
      {"kelvane_agent_plugin_cfg.json", "platform_kelvane_checksum_cfg.json"},
      {"/etc/k/kelvane_agent_plugin_cfg.json", "/etc/k/platform_kelvane_checksum_cfg.json"},
      // Only the file name is changed, never a directory named like it.
      {"/a/kelvane_agent_plugin_cfg.json.d/kelvane_agent_plugin_cfg.json",
       "/a/kelvane_agent_plugin_cfg.json.d/platform_kelvane_checksum_cfg.json"},
      {"/a/kelvane_agent_plugin_cfg.json.d/main.json",
       "/a/kelvane_agent_plugin_cfg.json.d/platform_kelvane_checksum_cfg.json"},
      {"kelvane_agent_plugin_cfg.json/x",
       "kelvane_agent_plugin_cfg.json/platform_kelvane_checksum_cfg.json"},
      {"/k/old.kelvane_agent_plugin_cfg.json.bak", "/k/old.platform_kelvane_checksum_cfg.json.bak"},
      {"/etc/k/other.json", "/etc/k/platform_kelvane_checksum_cfg.json"},
      {"other.json", "platform_kelvane_checksum_cfg.json"},
      {"version", "platform_kelvane_checksum_cfg.json"},
      {"/etc/k/platform_kelvane_checksum_cfg.json",
       "/etc/k/platform_kelvane_checksum_cfg.json.checksum"},
      {"", ""},
      {"   ", "   "},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ChecksumPath(c.config), c.want) << c.config;
    if (!c.config.empty() && c.config.find_first_not_of(' ') != std::string::npos) {
      EXPECT_NE(ChecksumPath(c.config), c.config);
    }
  }
}

TEST_F(StoreTest, ChecksumRoundTripBesideConfiguration) {
  for (std::string name : {"kelvane_agent_plugin_cfg.json", "custom.json"}) {
    SCOPED_TRACE(name);
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directory(dir_);
    deps_->SetConfigPath(dir_ + "/" + name);
    Put(dir_ + "/" + name, "{}\n");
    auto store = FreshStore();
    model::ChecksumConfig sum;
    sum.Value = "0123456789abcdef0123456789abcdef";
    ASSERT_TRUE(
        common::runtime::util::ParseRFC3339("2026-03-01T10:15:02.1234Z", sum.LastSnapshotSentAt));
    ASSERT_EQ(store->SetChecksumConfig(sum), nullptr);
    EXPECT_EQ(Get(dir_ + "/" + name), "{}\n");
    EXPECT_EQ(Get(dir_ + "/platform_kelvane_checksum_cfg.json"),
              "{\n   \"Value\": \"0123456789abcdef0123456789abcdef\",\n"
              "   \"LastSnapshotSentAt\": \"2026-03-01T10:15:02.1234Z\"\n}\n");
    auto [back, err] = store->GetCheckSumConfig();
    EXPECT_EQ(err, nullptr);
    EXPECT_EQ(back.Value, sum.Value);
    EXPECT_EQ(back.LastSnapshotSentAt, sum.LastSnapshotSentAt);
  }
}

TEST_F(StoreTest, ChecksumBadInput) {
  const std::string sum_path = dir_ + "/platform_kelvane_checksum_cfg.json";
  struct Case {
    const char* content;  // nullptr: no file
    std::string code;
  } cases[] = {
      {nullptr, "JSONFileNotFound"},
      {"", "JSONInvalidStream"},
      {R"({"Value":5})", "JSONFailedToDeserialize"},
      {R"({"Value":"abc","LastSnapshotSentAt":"soon"})", "JSONFailedToDeserialize"},
      {R"({"Value":"abc")", "JSONFailedToDeserialize"},
  };
  for (const auto& c : cases) {
    std::filesystem::remove(sum_path);
    if (c.content != nullptr) Put(sum_path, c.content);
    auto [sum, err] = FreshStore()->GetCheckSumConfig();
    EXPECT_EQ(CodeOf(err), c.code) << (c.content ? c.content : "(none)");
  }
  std::filesystem::remove(sum_path);
  std::filesystem::create_directory(sum_path);
  EXPECT_EQ(CodeOf(FreshStore()->GetCheckSumConfig().second), "JSONInvalidFilePathOrUnableToRead");
}

// Runs the body with the working directory set to dir.
template <class F>
void InDirectory(const std::string& dir, F body) {
  auto old = std::filesystem::current_path();
  std::filesystem::current_path(dir);
  body();
  std::filesystem::current_path(old);
}

TEST_F(StoreTest, BlankAndEmptyConfigurationPaths) {
  InDirectory(dir_, [&] {
    deps_->SetConfigPath("   ");
    model::ChecksumConfig sum;
    Error err = FreshStore()->SetChecksumConfig(sum);
    ASSERT_NE(err, nullptr);
    EXPECT_EQ(err->Message(), "Unable to locate checksum file");
    EXPECT_EQ(dynamic_cast<const common::exception::Exception*>(err.get()), nullptr);
    EXPECT_TRUE(Names().empty());

    deps_->SetConfigPath("");
    Put("kelvane_agent_plugin_cfg.json", R"({"a":1})");
    EXPECT_EQ(CodeOf(dal_->GetKvanePluginConfig().second), "JSONEmptyFilePath");
    auto [map, map_err] = FreshStore()->GetKvanePluginConfMap();
    EXPECT_EQ(map_err, nullptr);
    EXPECT_EQ(map, nlohmann::json({{"a", 1}}));
    EXPECT_EQ(CodeOf(FreshStore()->GetCheckSumConfig().second), "JSONEmptyFilePath");
  });
}

TEST_F(StoreTest, MapRoundTrip) {
  auto store = FreshStore();
  auto in = nlohmann::json::parse(
      R"({"urlSuffix":{"b":"/b","a":"<&>"},"SendSnapshotInSeconds":3600,"ratio":1.5,"list":[1,"x",null],"flag":true})");
  ASSERT_EQ(store->SetKvanePluginMap(in), nullptr);
  EXPECT_EQ(Get(cfg_path_),
            "{\n"
            "   \"SendSnapshotInSeconds\": 3600,\n"
            "   \"flag\": true,\n"
            "   \"list\": [\n"
            "      1,\n"
            "      \"x\",\n"
            "      null\n"
            "   ],\n"
            "   \"ratio\": 1.5,\n"
            "   \"urlSuffix\": {\n"
            "      \"a\": \"\\u003c\\u0026\\u003e\",\n"
            "      \"b\": \"/b\"\n"
            "   }\n"
            "}\n");
  auto [out, err] = store->GetKvanePluginConfMap();
  EXPECT_EQ(err, nullptr);
  EXPECT_EQ(out, in);

  Put(cfg_path_, "null");
  auto [empty, null_err] = store->GetKvanePluginConfMap();
  EXPECT_EQ(null_err, nullptr);
  EXPECT_EQ(empty, nlohmann::json::object());

  std::filesystem::remove(cfg_path_);
  EXPECT_EQ(CodeOf(store->GetKvanePluginConfMap().second), "JSONFileNotFound");
}

// True when another open file description could take the lock right now.
bool LockIsFree(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
  if (fd < 0) return true;
  bool free = ::flock(fd, LOCK_EX | LOCK_NB) == 0;
  ::close(fd);
  return free;
}

TEST_F(StoreTest, LockIsHeldUntilReleased) {
  auto store = FreshStore();
  Put(cfg_path_, "{}");
  const std::string lock_path = LockPath(cfg_path_);
  EXPECT_NE(lock_path, cfg_path_);
  {
    auto [lock, err] = store->LockKvanePluginMap({});
    ASSERT_EQ(err, nullptr);
    ASSERT_NE(lock, nullptr);
    EXPECT_FALSE(LockIsFree(lock_path));
    // Replacing the configuration does not drop the lock.
    ASSERT_EQ(store->SetKvanePluginMap(nlohmann::json{{"x", 1}}), nullptr);
    EXPECT_FALSE(LockIsFree(lock_path));
  }
  EXPECT_TRUE(LockIsFree(lock_path));
}

TEST_F(StoreTest, LockedUpdatesLoseNothing) {
  Put(cfg_path_, R"({"count":0})");
  constexpr int kThreads = 4, kEach = 25;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      auto store = NewCfgService(dal_, nullptr);
      for (int i = 0; i < kEach; ++i) {
        auto [lock, err] = store->LockKvanePluginMap({});
        if (err) return;
        auto [map, read_err] = store->GetKvanePluginConfMap();
        if (read_err) return;
        map["count"] = map["count"].get<int64_t>() + 1;
        EXPECT_EQ(store->SetKvanePluginMap(map), nullptr);
      }
    });
  }
  for (auto& t : threads) t.join();
  auto [map, err] = dal_->GetKvanePluginConfMap();
  ASSERT_EQ(err, nullptr);
  EXPECT_EQ(map["count"], kThreads * kEach);
}

// A link planted where the checksum file or the lock file lies must not make
// the store read, replace, create or lock the file it names.
TEST_F(StoreTest, ChecksumAndLockLinksAreRefused) {
  const std::string sum_path = dir_ + "/platform_kelvane_checksum_cfg.json";
  const std::string lock_path = LockPath(cfg_path_);
  const std::string victim = dir_ + "/victim";
  const std::string missing = dir_ + "/missing";
  Put(cfg_path_, "{}");
  struct Case {
    const char* name;
    std::string link;
    std::string target;
  } cases[] = {
      {"checksum link to a file", sum_path, victim},
      {"dangling checksum link", sum_path, missing},
      {"lock link to a file", lock_path, victim},
      {"dangling lock link", lock_path, missing},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove(sum_path);
    std::filesystem::remove(lock_path);
    std::filesystem::remove(missing);
    Put(victim, R"({"Value":"0123456789abcdef0123456789abcdef"})");
    std::filesystem::create_symlink(c.target, c.link);
    auto store = FreshStore();
    if (c.link == sum_path) {
      auto [sum, read_err] = store->GetCheckSumConfig();
      EXPECT_EQ(CodeOf(read_err), common::json::kJSONInvalidFilePathOrUnableToRead);
      EXPECT_NE(MessageOf(InnerOf(read_err)).find("refusing to follow a symbolic link"),
                std::string::npos)
          << MessageOf(InnerOf(read_err));
      EXPECT_EQ(sum.Value, "");
      model::ChecksumConfig fresh;
      fresh.Value = "ffffffffffffffffffffffffffffffff";
      Error write_err = store->SetChecksumConfig(fresh);
      EXPECT_EQ(CodeOf(write_err), common::json::kErrJSONFileCreateError);
    } else {
      auto [lock, err] = store->LockKvanePluginMap({});
      EXPECT_EQ(lock, nullptr);
      EXPECT_EQ(CodeOf(err), kErrKelvanePluginConfigLock);
      EXPECT_NE(MessageOf(InnerOf(err)).find("symbolic link"), std::string::npos)
          << MessageOf(InnerOf(err));
      EXPECT_TRUE(LockIsFree(victim));
    }
    EXPECT_TRUE(std::filesystem::is_symlink(c.link));
    EXPECT_EQ(Get(victim), R"({"Value":"0123456789abcdef0123456789abcdef"})");
    EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(missing)));
  }
}

// flock needs only a read descriptor: a lock file this process may read but
// not write must not refuse updates. Run as an unprivileged user, since root
// may open any file for writing.
TEST_F(StoreTest, ReadOnlyLockFileStillLocks) {
  const std::string lock_path = LockPath(cfg_path_);
  Put(cfg_path_, "{}");
  Put(lock_path, "");
  ASSERT_EQ(::chmod(lock_path.c_str(), 0444), 0);
  ASSERT_EQ(::chmod(dir_.c_str(), 0755), 0);
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    if (::geteuid() == 0 && (::setgid(65534) != 0 || ::setuid(65534) != 0)) ::_exit(2);
    auto [lock, err] = NewCfgService(dal_, nullptr)->LockKvanePluginMap({});
    if (err || !lock) ::_exit(1);
    int other = ::open(lock_path.c_str(), O_RDONLY | O_CLOEXEC);
    bool held = other >= 0 && ::flock(other, LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK;
    ::_exit(held ? 0 : 3);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "1: lock refused, 2: no unprivileged user, 3: not held";
  struct stat st {};
  ASSERT_EQ(::stat(lock_path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0444u);
}

// A lock file made by a run as root must not lock the configuration's own
// user out of later updates: it is readable (flock needs no more), whatever
// the umask, and belongs to the configuration's owner and group where the
// process may give it away.
TEST_F(StoreTest, NewLockFileIsReadableByTheConfigurationOwner) {
  const bool root = ::geteuid() == 0;
  Put(cfg_path_, "{}");
  if (root) {
    ASSERT_EQ(::chown(cfg_path_.c_str(), 4321, 8765), 0);  // owner and group differ
  }
  for (mode_t mask : {mode_t{0}, mode_t{077}}) {
    SCOPED_TRACE(mask);
    std::filesystem::remove(LockPath(cfg_path_));
    mode_t old = ::umask(mask);
    auto [lock, err] = FreshStore()->LockKvanePluginMap({});
    ::umask(old);
    ASSERT_EQ(err, nullptr);
    struct stat st {};
    ASSERT_EQ(::lstat(LockPath(cfg_path_).c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(st.st_mode & 07777, 0644u);
    EXPECT_EQ(st.st_uid, root ? 4321u : ::geteuid());
    EXPECT_EQ(st.st_gid, root ? 8765u : ::getegid());
  }
}

// A rewritten file keeps the owner, group and mode of the one it replaces.
TEST_F(StoreTest, ReplacedFilesKeepOwnerAndMode) {
  if (::geteuid() != 0) GTEST_SKIP() << "only root may give a file to another user";
  const std::string sum_path = dir_ + "/platform_kelvane_checksum_cfg.json";
  Put(cfg_path_, "{}");
  Put(sum_path, "{}");
  // Owner and group differ, and differ between the files, so neither an
  // exchange of the two nor one file's ids for the other's goes unseen.
  struct Owned {
    std::string path;
    uid_t uid;
    gid_t gid;
  } files[] = {{cfg_path_, 4321, 8765}, {sum_path, 8765, 4321}};
  for (const auto& f : files) {
    ASSERT_EQ(::chown(f.path.c_str(), f.uid, f.gid), 0);
    ASSERT_EQ(::chmod(f.path.c_str(), 0640), 0);
  }
  auto store = FreshStore();
  ASSERT_EQ(store->SetKvanePluginMap(nlohmann::json{{"x", 1}}), nullptr);
  model::ChecksumConfig sum;
  sum.Value = "0123456789abcdef0123456789abcdef";
  ASSERT_EQ(store->SetChecksumConfig(sum), nullptr);
  for (const auto& f : files) {
    SCOPED_TRACE(f.path);
    struct stat st {};
    ASSERT_EQ(::stat(f.path.c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, f.uid);
    EXPECT_EQ(st.st_gid, f.gid);
    EXPECT_EQ(st.st_mode & 07777, 0640u);
  }
  EXPECT_EQ(Get(cfg_path_), "{\n   \"x\": 1\n}\n");
}

// The real JSON component, except that a configuration write runs `during`
// once its new document is on disk and before the file is replaced: the
// operator's hand at work while an update is written.
class DuringWriteDeps : public PathDeps {
 public:
  using PathDeps::PathDeps;
  std::function<void()> during;

  std::shared_ptr<common::json::SerializerJSON> GetSerializerJSON() override {
    return std::make_shared<Writer>(PathDeps::GetSerializerJSON(), this);
  }

 private:
  class Writer : public common::json::SerializerJSON {
   public:
    Writer(std::shared_ptr<common::json::SerializerJSON> real, DuringWriteDeps* deps)
        : real_(std::move(real)), deps_(deps) {}
    Error Write(common::io::Writer& stream, const common::json::Value& value) override {
      return real_->Write(stream, value);
    }
    std::pair<std::string, Error> WriteByteStream(const common::json::Value& value) override {
      return real_->WriteByteStream(value);
    }
    using SerializerJSON::WriteFile;
    Error WriteFile(const std::string& path, const common::json::Value& value,
                    common::json::Links links,
                    const std::function<Error()>& before_replace) override {
      return real_->WriteFile(path, value, links, [&]() -> Error {
        if (deps_->during) deps_->during();
        return before_replace ? before_replace() : nullptr;
      });
    }
    int RemoveTempFiles(const std::string& path, common::json::Links links,
                        std::chrono::seconds min_age) override {
      return real_->RemoveTempFiles(path, links, min_age);
    }

   private:
    std::shared_ptr<common::json::SerializerJSON> real_;
    DuringWriteDeps* deps_;
  };
};

// The owner and mode the configuration has when the update replaces it win:
// an operator's chown and chmod made while the update was written are kept,
// not undone by the owner and mode the file had when the write began.
TEST_F(StoreTest, OwnerAndModeChangedDuringTheWriteAreKept) {
  if (::geteuid() != 0) GTEST_SKIP() << "only root may give a file to another user";
  Put(cfg_path_, "{}");
  ASSERT_EQ(::chown(cfg_path_.c_str(), 4321, 8765), 0);
  ASSERT_EQ(::chmod(cfg_path_.c_str(), 0664), 0);
  auto deps = std::make_shared<DuringWriteDeps>(cfg_path_);
  deps->during = [&] {
    ASSERT_EQ(::chown(cfg_path_.c_str(), 0, 0), 0);
    ASSERT_EQ(::chmod(cfg_path_.c_str(), 0600), 0);
  };
  ASSERT_EQ(NewCfgService(NewCfgDal(deps), nullptr)->SetKvanePluginMap(nlohmann::json{{"x", 1}}),
            nullptr);
  struct stat st {};
  ASSERT_EQ(::stat(cfg_path_.c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, 0u);
  EXPECT_EQ(st.st_gid, 0u);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  EXPECT_EQ(Get(cfg_path_), "{\n   \"x\": 1\n}\n");
}

// A configuration the operator makes read-only to this process while an
// update is written is not replaced: the update is refused as for a file that
// was read-only from the start, and no temporary file is left. Run as an
// unprivileged user, since root may write any file.
TEST_F(StoreTest, FileMadeReadOnlyDuringTheWriteIsNotReplaced) {
  Put(cfg_path_, R"({"keep":1})");
  ASSERT_EQ(::chmod(dir_.c_str(), 0777), 0);
  const bool root = ::geteuid() == 0;
  if (root) {
    ASSERT_EQ(::chown(cfg_path_.c_str(), 65534, 65534), 0);
  }
  ASSERT_EQ(::chmod(cfg_path_.c_str(), 0644), 0);
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    if (root && (::setgid(65534) != 0 || ::setuid(65534) != 0)) ::_exit(2);
    auto deps = std::make_shared<DuringWriteDeps>(cfg_path_);
    // The owner takes its own write permission away.
    deps->during = [&] { (void)::chmod(cfg_path_.c_str(), 0444); };
    Error err =
        NewCfgService(NewCfgDal(deps), nullptr)->SetKvanePluginMap(nlohmann::json{{"keep", 2}});
    ::_exit(CodeOf(err) == kErrKelvanePluginConfigReadOnly ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "1: written or another error, 2: no other user";
  EXPECT_EQ(Get(cfg_path_), R"({"keep":1})");
  EXPECT_EQ(Names(), (std::vector<std::string>{"kelvane_agent_plugin_cfg.json"}));
}

// What killed writers leave: the next update removes the configuration's
// temporary files whatever their age (every writer of it holds the lock), the
// next checksum write only the checksum's that are clearly abandoned.
TEST_F(StoreTest, StaleTemporaryFilesAreRemoved) {
  Put(cfg_path_, "{}");
  auto age = [&](const std::string& name, int seconds) {
    Put(dir_ + "/" + name, "{\"half\":");
    auto when = std::filesystem::file_time_type::clock::now() - std::chrono::seconds(seconds);
    std::filesystem::last_write_time(dir_ + "/" + name, when);
  };
  age(".kelvane_agent_plugin_cfg.json.tmp-Ab3dE9", 0);
  age(".kelvane_agent_plugin_cfg.json.tmp-zzzzzz", 3600);
  age(".platform_kelvane_checksum_cfg.json.tmp-Old1234", 3600);  // 7 letters: not ours
  age(".platform_kelvane_checksum_cfg.json.tmp-Old12x", 3600);
  age(".platform_kelvane_checksum_cfg.json.tmp-New12x", 5);
  age(".kelvane_agent_plugin_cfg.json.tmp-abc", 3600);     // too short
  age("kelvane_agent_plugin_cfg.json.tmp-abcdef", 3600);   // no leading dot
  age(".other.json.tmp-abcdef", 3600);                     // another file's
  age(".kelvane_agent_plugin_cfg.json.tmp-ab_def", 3600);  // not a letter or digit
  std::filesystem::create_directory(dir_ + "/.kelvane_agent_plugin_cfg.json.tmp-dir123");

  auto store = FreshStore();
  {
    auto [lock, err] = store->LockKvanePluginMap({});
    ASSERT_EQ(err, nullptr);
  }
  model::ChecksumConfig sum;
  sum.Value = "0123456789abcdef0123456789abcdef";
  ASSERT_EQ(store->SetChecksumConfig(sum), nullptr);
  EXPECT_EQ(Names(), (std::vector<std::string>{
                         ".kelvane_agent_plugin_cfg.json.tmp-ab_def",
                         ".kelvane_agent_plugin_cfg.json.tmp-abc",
                         ".kelvane_agent_plugin_cfg.json.tmp-dir123",
                         ".other.json.tmp-abcdef",
                         ".platform_kelvane_checksum_cfg.json.tmp-New12x",
                         ".platform_kelvane_checksum_cfg.json.tmp-Old1234",
                         "kelvane_agent_plugin_cfg.json",
                         "kelvane_agent_plugin_cfg.json.lock",
                         "kelvane_agent_plugin_cfg.json.tmp-abcdef",
                         "platform_kelvane_checksum_cfg.json",
                     }));
}

TEST_F(StoreTest, LockFailure) {
  deps_->SetConfigPath(dir_ + "/missing/kelvane_agent_plugin_cfg.json");
  auto [lock, err] = FreshStore()->LockKvanePluginMap({});
  EXPECT_EQ(lock, nullptr);
  EXPECT_EQ(CodeOf(err), kErrKelvanePluginConfigLock);
}

// The wait for another update's lock is bounded by the run: its deadline
// when that comes before kLockWait, and a stop at once.
TEST_F(StoreTest, LockWaitEndsWithTheRun) {
  Put(cfg_path_, "{}");
  const std::string lock_path = LockPath(cfg_path_);
  {
    auto [first, err] = FreshStore()->LockKvanePluginMap({});
    ASSERT_EQ(err, nullptr);
  }
  int holder = ::open(lock_path.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(holder, 0);
  ASSERT_EQ(::flock(holder, LOCK_EX), 0);
  int pair[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);

  common::io::RunBounds deadline;
  deadline.Deadline = common::io::Clock::now() + std::chrono::milliseconds(200);
  common::io::RunBounds stopped;
  stopped.StopFd = pair[0];
  const char sig = SIGTERM;
  ASSERT_EQ(::write(pair[1], &sig, 1), 1);
  common::io::RunBounds passed;
  passed.Deadline = common::io::Clock::now() - std::chrono::seconds(1);

  struct Case {
    const char* name;
    common::io::RunBounds run;
    std::string want;
  } cases[] = {
      {"the run's deadline comes first", deadline, "at the run's deadline"},
      {"the run's deadline has passed", passed, "at the run's deadline"},
      {"a stop ends the wait", stopped, "stopped by signal SIGTERM"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto start = std::chrono::steady_clock::now();
    auto [lock, err] = FreshStore()->LockKvanePluginMap(c.run);
    EXPECT_EQ(lock, nullptr);
    EXPECT_EQ(CodeOf(err), kErrKelvanePluginConfigLock);
    EXPECT_NE(MessageOf(InnerOf(err)).find(c.want), std::string::npos) << MessageOf(InnerOf(err));
    // Far below the fixed wait of kLockWait: the run's bound ended it.
    EXPECT_LT(std::chrono::steady_clock::now() - start, kLockWait / 2);
  }
  ::close(pair[0]);
  ::close(pair[1]);
  ::close(holder);
}

// A configuration file this process may not write is left as it is, and no
// temporary file is made for it, whatever the directory allows. Run as an
// unprivileged user, since root may write any file.
TEST_F(StoreTest, ReadOnlyConfigurationIsRefused) {
  Put(cfg_path_, R"({"keep":1})");
  ASSERT_EQ(::chmod(cfg_path_.c_str(), ::geteuid() == 0 ? 0644 : 0444), 0);
  ASSERT_EQ(::chmod(dir_.c_str(), 0777), 0);
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    if (::geteuid() == 0 && (::setgid(65534) != 0 || ::setuid(65534) != 0)) ::_exit(2);
    Error err = NewCfgService(dal_, nullptr)->SetKvanePluginMap(nlohmann::json{{"keep", 2}});
    if (CodeOf(err) != kErrKelvanePluginConfigReadOnly) ::_exit(1);
    const std::string msg = MessageOf(InnerOf(err));
    ::_exit(msg.find(cfg_path_) != std::string::npos &&
                    msg.find("Permission denied") != std::string::npos
                ? 0
                : 3);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "1: written or other error, 2: no other user, 3: message";
  EXPECT_EQ(Get(cfg_path_), R"({"keep":1})");
  EXPECT_EQ(Names(), (std::vector<std::string>{"kelvane_agent_plugin_cfg.json"}));
}

}  // namespace
}  // namespace config
