// The outputs of the state commands through their parsers. The first byte
// chooses the command ('0' who -b, '1' last reboot -1 -F, '2' last -w -25,
// '3' cat /proc/uptime, '4' uptime -s, '5' the kernel's /proc/stat read
// whole, '6' the same cut at the read cap; other bytes wrap around), the
// rest is its output. Whatever a parser returns must be usable: a boot time or
// uptime goes into the collection's JSON, a user name is one word. Every
// command of the fixtures' list (tests/fixtures/commands.tsv) must have its
// parser here: a listed command without one stops the target at once.

#include <cctype>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "kvane/bootup/dal.h"
#include "kvane/bootup/kernel_boot_time.h"
#include "kvane/lastLoggedOn/dal.h"
#include "kvane/model/testing.h"
#include "kvane/uptime/dal.h"
#include "kvane/util/history.h"
#include "resourceModel/kelvane/json.h"

namespace {

namespace rm = resourceModel::kelvane;
using common::runtime::util::Instant;

[[noreturn]] void Violation(const char* what, std::string_view detail) {
  std::fprintf(stderr, "command output: %s: [%.*s]\n", what, static_cast<int>(detail.size()),
               detail.data());
  std::abort();
}

const Instant kNow = common::runtime::util::FromUnix(1709629964, 250000000);

// The collection's JSON must be valid when it can be written at all (an
// instant beyond year 9999 cannot).
void Encode(const rm::KelvaneCollection& collection) {
  auto [body, err] = rm::MarshalIndent(collection);
  if (!err && !nlohmann::json::accept(body)) Violation("collection JSON does not parse", body);
}

void BootTime(const kvane::bootup::BootTime& boot, std::string_view output) {
  auto [time, err] = boot;
  if (time && err) Violation("both a boot time and an error", output);
  if (!time) return;
  rm::KelvaneCollection collection;
  collection.StartupStatus = std::make_shared<rm::StartupStatus>();
  collection.StartupStatus->LastBootUpTimeUTC = *time;
  Encode(collection);
}

void Uptime(const std::pair<int64_t, common::exception::Error>& result, std::string_view output) {
  auto [seconds, err] = result;
  if (err && seconds != -1) Violation("failure without -1", output);
  if (err) return;
  Encode(*kvane::uptime::uptimeInfo(seconds, kNow));
}

// The case of the switch below that parses each command line's output (a
// count-option fallback prints what its first form prints).
const std::map<std::string, int> kCaseOfCommand = {
    {kvane::bootup::kWhoCommand, 0},
    {kvane::bootup::kLastCommand, 1},
    {kvane::bootup::kLastCountCommand, 1},
    {kvane::lastLoggedOn::kLastCommand, 2},
    {kvane::lastLoggedOn::kLastCountCommand, 2},
    {kvane::uptime::kProcCommand, 3},
    {kvane::uptime::kUptimeCommand, 4},
};

void CheckEveryListedCommandIsParsed() {
  static const bool checked = [] {
    const auto rows = kvane::model::testing::ReadHostCommands(KELVANE_COMMANDS_LIST);
    if (rows.empty()) Violation("no host commands in", KELVANE_COMMANDS_LIST);
    for (const auto& row : rows) {
      if (kCaseOfCommand.count(row.line) == 0)
        Violation("no parser for the host command", row.line);
    }
    return true;
  }();
  (void)checked;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  CheckEveryListedCommandIsParsed();
  if (size == 0) return 0;
  std::string_view output(reinterpret_cast<const char*>(data) + 1, size - 1);
  switch (static_cast<uint8_t>(data[0] - '0') % 7) {
    case 0:
      BootTime(kvane::bootup::ParseWhoBootTime(output), output);
      break;
    case 1:
      BootTime(kvane::bootup::ParseLastBootTime(output), output);
      break;
    case 2: {
      std::string user = kvane::lastLoggedOn::ParseLastUser(output);
      if (user.find_first_of(" \n") != std::string::npos) Violation("user name not one word", user);
      std::string lower;
      for (char c : user) lower += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      if (lower == "reboot") Violation("a reboot entry named as user", user);
      if (!user.empty() && output.find(user) == std::string_view::npos) {
        Violation("user name not from the output", user);
      }
      if (kvane::util::NewestBootIsRunningSoftReboot(output) &&
          output.find("still running") == std::string_view::npos) {
        Violation("a soft reboot still running without saying so", output);
      }
      break;
    }
    case 3:
      Uptime(kvane::uptime::parseUptimeFromProc(output), output);
      break;
    case 4:
      Uptime(kvane::uptime::parseUptimeFromUptimeCmd(output, kNow), output);
      break;
    case 5:
      BootTime(kvane::bootup::ParseKernelBootTime(output, false), output);
      break;
    case 6:
      BootTime(kvane::bootup::ParseKernelBootTime(output, true), output);
      break;
  }
  return 0;
}
