/*
 * Checks the default rules of Config. Numeric limits below 1 are replaced and written back, text
 * fields default to the process, and the default file name sits beside the program. The level
 * default is not stored, destinations outside the valid orders become FILE, negative call depths
 * read as 0, and only an empty format is filled.
 */
#include "common/runtime/logger/config.h"

#include <gtest/gtest.h>

#include "common/runtime/util/process.h"

namespace common::runtime::logger {
namespace {

TEST(ConfigTest, NumericDefaultsAreWrittenBack) {
  struct Case {
    int64_t given;
    int64_t size, age, backups;
  } cases[] = {{0, 20, 30, 5}, {-3, 20, 30, 5}, {1, 1, 1, 1}, {7, 7, 7, 7}};
  for (const auto& c : cases) {
    Config cfg;
    cfg.MaxSize = cfg.MaxAge = cfg.MaxBackups = c.given;
    EXPECT_EQ(cfg.maxSize(), c.size) << c.given;
    EXPECT_EQ(cfg.maxAge(), c.age);
    EXPECT_EQ(cfg.maxBackups(), c.backups);
    EXPECT_EQ(cfg.MaxSize, c.size) << "stored back";
    EXPECT_EQ(cfg.MaxAge, c.age);
    EXPECT_EQ(cfg.MaxBackups, c.backups);
  }
}

TEST(ConfigTest, TextDefaultsComeFromTheProcess) {
  Config cfg;
  EXPECT_EQ(cfg.name(), util::ProcessName());
  EXPECT_EQ(cfg.Name, util::ProcessName());
  EXPECT_EQ(cfg.serviceName(), util::ProcessName());
  EXPECT_EQ(cfg.ServiceName, util::ProcessName());
  EXPECT_EQ(cfg.filler(), "-");
  EXPECT_EQ(cfg.Filler, "-");

  Config set;
  set.Name = "N";
  set.ServiceName = "KELVANE-PLUGIN";
  set.Filler = "nohost";
  // Values already set are returned unchanged.
  EXPECT_EQ(set.name(), "N");
  EXPECT_EQ(set.serviceName(), "KELVANE-PLUGIN");
  EXPECT_EQ(set.filler(), "nohost");
}

TEST(ConfigTest, DefaultFileNameSitsBesideTheProgram) {
  const std::string dir = util::InvocationPath() + "/";
  const std::string process = util::ProcessName();
  struct Case {
    std::string name;
    std::string file;
    std::string want;
  } cases[] = {
      {"", "", dir + process + ".log"},
      {process, "", dir + process + ".log"},
      {"Discard-Logger", "", dir + process + "-Discard-Logger.log"},
      {"My Logger", "", dir + process + "-MyLogger.log"},
      {" spaced  name ", "", dir + process + "-spacedname.log"},
      {"My Logger", "rel/app.txt", "rel/app.txt"},
  };
  for (const auto& c : cases) {
    Config cfg;
    cfg.Name = c.name;
    cfg.FileName = c.file;
    EXPECT_EQ(cfg.fileName(), c.want) << "name '" << c.name << "'";
    EXPECT_EQ(cfg.FileName, c.want) << "stored back";
  }
}

TEST(ConfigTest, LevelDestinationDepthAndFormatRules) {
  Config cfg;
  EXPECT_EQ(cfg.logLevel(), INFO());
  EXPECT_TRUE(cfg.Level.Empty()) << "the level is not written back";
  cfg.Level = WARN();
  EXPECT_EQ(cfg.logLevel(), WARN());

  struct DestCase {
    Destination given;
    const Destination& want;
  } dests[] = {
      {Destination{}, FILE_DEST()},     {Destination{5, "\"X\""}, FILE_DEST()},
      {STDOUT_DEST(), STDOUT_DEST()},   {MEMORY_DEST(), MEMORY_DEST()},
      {DISCARD_DEST(), DISCARD_DEST()}, {STDERR_DEST(), STDERR_DEST()},
  };
  for (const auto& d : dests) {
    Config c;
    c.Dest = d.given;
    EXPECT_EQ(c.destination(), d.want) << d.given.value;
    EXPECT_EQ(c.Dest, d.want) << "stored back";
  }

  // A negative depth reads as 0, but calldepth does not store it back.
  for (auto [given, want] : {std::pair<int64_t, int64_t>{-2, 0}, {0, 0}, {3, 3}}) {
    Config c;
    c.RelativeCallDepth = given;
    EXPECT_EQ(c.calldepth(), want) << given;
  }

  for (auto [given, want] :
       {std::pair<std::string, std::string>{"", "Text"}, {"JSON", "JSON"}, {"json", "json"}}) {
    Config c;
    c.Format = given;
    c.setLogFormat();
    EXPECT_EQ(c.Format, want);
  }
}

}  // namespace
}  // namespace common::runtime::logger
