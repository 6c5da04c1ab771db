/*
 * Checks the process-wide logger registry. A second Create for a name keeps the first logger and
 * reports an error naming its file. Update reconfigures a logger in place or creates it, lookups
 * find registered names and throw for unknown ones, and Get in a fresh process registers the
 * default process logger. Tests reach the loggerImpl behind a Log to read its stored
 * configuration, and use the entries under /proc/self/fd to tell whether a log file is still open.
 * Registrations persist for the whole test binary, so each test uses its own logger name.
 */
#include "common/runtime/logger/registry.h"

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <stdexcept>

#include <gtest/gtest.h>

#include "common/runtime/logger/logger.h"
#include "common/runtime/logger/testing.h"
#include "common/runtime/util/process.h"

namespace common::runtime::logger {
namespace {

// A reference dynamic_cast throws std::bad_cast if the logger is not a loggerImpl, which fails the
// test instead of reading a wrong object.
loggerImpl& Impl(Log* log) { return dynamic_cast<loggerImpl&>(*log); }

// Loggers default to DISCARD, so tests create no files unless they ask for one.
Config Named(const std::string& name, Destination dest = DISCARD_DEST()) {
  Config cfg;
  cfg.Name = name;
  cfg.Dest = dest;
  return cfg;
}

// Whether a descriptor of this process refers to path.
bool OpenInThisProcess(const std::string& path) {
  // Each entry is a symlink to the file an open descriptor refers to. An entry that cannot be read
  // gives an empty path, which matches no file.
  for (const auto& fd : std::filesystem::directory_iterator("/proc/self/fd")) {
    std::error_code ec;
    if (std::filesystem::read_symlink(fd.path(), ec) == path) return true;
  }
  return false;
}

TEST(RegistryTest, CreatingANameTwiceKeepsTheFirstLogger) {
  Config first = Named("h5-registry-twice");
  first.Level = DEBUG();
  auto [log, err] = Create(first);
  ASSERT_NE(log, nullptr);
  EXPECT_EQ(err, nullptr);
  EXPECT_EQ(Impl(log).config().Format, "Text") << "an empty form is stored as Text";
  EXPECT_EQ(Impl(log).config().Filler, "-");

  struct Case {
    std::string file;
    std::string named;
  } cases[] = {
      {"", util::InvocationPath() + "/" + util::ProcessName() + "-h5-registry-twice.log"},
      {"given.log", "given.log"},
  };
  // With an empty FileName the error names the default file built from the invocation path,
  // process name and logger name; a given name appears as is.
  for (const auto& c : cases) {
    Config second = Named("h5-registry-twice", STDERR_DEST());
    second.Level = ERROR();
    second.FileName = c.file;
    auto [again, again_err] = Create(second);
    EXPECT_EQ(again, log);
    ASSERT_NE(again_err, nullptr);
    EXPECT_EQ(again_err->Message(),
              "LoggerAlreadyInitialized for name :: h5-registry-twice and File :: " + c.named);
    // The second configuration, with level ERROR and STDERR, leaves the registered logger
    // untouched.
    EXPECT_EQ(log->GetLogLevel(), DEBUG()) << "the second configuration is dropped";
    EXPECT_EQ(Impl(log).config().Dest, DISCARD_DEST());
  }
  EXPECT_EQ(GetViaName("h5-registry-twice"), log);
}

TEST(RegistryTest, UpdateCreatesOrReconfiguresInPlace) {
  testing::TempDir dir;
  auto [created, err] = Update(Named("h5-registry-update"));
  ASSERT_NE(created, nullptr);
  EXPECT_EQ(err, nullptr);
  EXPECT_EQ(GetViaName("h5-registry-update"), created);
  EXPECT_EQ(Impl(created).config().Format, "Text") << "a created logger gets the Text form";
  const std::string host = Impl(created).hostName();

  Config to_file = Named("h5-registry-update", FILE_DEST());
  to_file.FileName = dir / "update.log";
  to_file.Level = WARN();
  to_file.ServiceName = "SVC";
  auto [updated, update_err] = Update(to_file);
  EXPECT_EQ(updated, created);
  EXPECT_EQ(update_err, nullptr);
  EXPECT_EQ(created->GetLogLevel(), WARN());
  EXPECT_EQ(Impl(created).service().Name, "SVC");
  // Reconfiguring keeps the host name found when the logger was created.
  EXPECT_EQ(Impl(created).hostName(), host);
  EXPECT_EQ(Impl(created).config().Format, "") << "Update stores no form";
  created->Warn("t", "to the file");
  EXPECT_TRUE(std::filesystem::exists(dir / "update.log"));

  // The file stays open after the Warn line, held by the logger's file writer.
  EXPECT_TRUE(OpenInThisProcess(dir / "update.log"));

  // Leaving FILE closes the file writer.
  auto [back, back_err] = Update(Named("h5-registry-update", STDERR_DEST()));
  EXPECT_EQ(back, created);
  // Switching to STDERR releases the file descriptor.
  EXPECT_FALSE(OpenInThisProcess(dir / "update.log"));
}

TEST(RegistryTest, LookupByName) {
  Log* discard = GetViaName("Discard-Logger");
  ASSERT_NE(discard, nullptr);
  EXPECT_EQ(Impl(discard).config().Dest, DISCARD_DEST());
  // The built-in discard logger uses the INFO threshold.
  EXPECT_EQ(discard->GetLogLevel(), INFO());
  try {
    GetViaName("h5-never-registered");
    ADD_FAILURE() << "no error thrown";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "logger with Name: h5-never-registered does not exist");
  }
}

// In a fresh process: Get before anything else registers the process-named
// logger with every default; Create then fails for that name, Update works.
void GetBeforeCreate() {
  // This runs in the death-test child, so a failure must end the process with code 1 and a message
  // rather than use gtest assertions.
  auto fail = [](const char* what) {
    std::fprintf(stderr, "failed: %s\n", what);
    std::exit(1);
  };
  Log* log = Get();
  if (log == nullptr || GetViaName("") != log) fail("one process logger");
  loggerImpl& impl = Impl(log);
  const std::string file = util::InvocationPath() + "/" + util::ProcessName() + ".log";
  if (impl.config().Dest != FILE_DEST()) fail("FILE destination");
  if (log->GetLogLevel() != INFO()) fail("INFO threshold");
  if (impl.config().Format != "Text") fail("text lines");
  if (impl.config().FileName != file) fail("default file name");
  if (impl.config().MaxSize != 20 || impl.config().MaxBackups != 5 || impl.config().MaxAge != 30) {
    fail("rotation defaults");
  }
  // An empty name stands for the process name, so this Create collides with the logger Get just
  // registered.
  auto [again, err] = Create(Config{});
  if (again != log || !err ||
      err->Message() !=
          "LoggerAlreadyInitialized for name :: " + util::ProcessName() + " and File :: " + file) {
    fail("second Create");
  }
  Config stderr_cfg;
  stderr_cfg.Dest = STDERR_DEST();
  auto [updated, update_err] = Update(stderr_cfg);
  if (updated != log || update_err) fail("Update");
  std::exit(0);
}

TEST(RegistryDeathTest, GetBeforeCreateRegistersTheDefaultProcessLogger) {
  // The threadsafe style runs the test in a freshly started process, so no earlier test has
  // registered the process-named logger.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(GetBeforeCreate(), ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace common::runtime::logger
