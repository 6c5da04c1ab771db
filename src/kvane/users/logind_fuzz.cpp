// One logind session record through the record reader, the session it
// stands for, the logged-on-users collector and the JSON form of the
// collection. Whatever the record holds must come out as valid JSON, and a
// record written back with every character escaped must read the same.

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "common/runtime/logger/logger.h"
#include "common/runtime/logger/testing.h"
#include "kvane/users/dal.h"
#include "kvane/users/logind.h"
#include "kvane/users/session_terminal.h"
#include "kvane/util/testing.h"
#include "resourceModel/kelvane/json.h"

namespace {

namespace rm = resourceModel::kelvane;
using kvane::users::LogindRecord;

[[noreturn]] void Violation(const char* what, std::string_view detail) {
  std::fprintf(stderr, "logind record: %s: [%.*s]\n", what, static_cast<int>(detail.size()),
               detail.data());
  std::abort();
}

void AppendEscaped(std::string& out, const char* key, const std::string& value) {
  out += key;
  out += '=';
  for (char c : value) {
    out += '\\';
    out += c;
  }
  out += '\n';
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // Records are a few hundred bytes; the reader refuses anything past 64 KiB.
  if (size > kvane::users::kMaxLogindRecordBytes) return 0;
  std::string_view text(reinterpret_cast<const char*>(data), size);
  const LogindRecord record = kvane::users::ParseLogindRecord(text);
  for (const std::string* field : {&record.User, &record.Tty, &record.RemoteHost, &record.Class,
                                   &record.State, &record.Type}) {
    if (field->find('\n') != std::string::npos) Violation("line end inside a value", *field);
    if (field->size() > size) Violation("value longer than the record", *field);
  }
  if (record.Leader < 0) Violation("negative leader", text);

  std::string rewritten = "# written back\n";
  AppendEscaped(rewritten, "USER", record.User);
  AppendEscaped(rewritten, "TTY", record.Tty);
  AppendEscaped(rewritten, "REMOTE_HOST", record.RemoteHost);
  AppendEscaped(rewritten, "CLASS", record.Class);
  AppendEscaped(rewritten, "STATE", record.State);
  AppendEscaped(rewritten, "TYPE", record.Type);
  if (record.Realtime) rewritten += "REALTIME=" + std::to_string(*record.Realtime) + "\n";
  if (record.Leader) rewritten += "LEADER=" + std::to_string(record.Leader) + "\n";
  if (!(kvane::users::ParseLogindRecord(rewritten) == record)) {
    Violation("record written back reads differently", rewritten);
  }

  // The same bytes as the process files an ssh login's terminal is read from.
  if (auto device = kvane::users::ParseStatTerminal(text)) {
    const std::string line = kvane::users::TerminalLine(*device);
    if (*device == 0 && !line.empty()) Violation("terminal line without a terminal", text);
  }
  for (int32_t pid : kvane::users::ParseChildren(text)) {
    if (pid <= 0) Violation("child pid not positive", text);
  }
  (void)kvane::users::InSessionScope(text, "4");

  auto session = kvane::users::LogindSession(record);
  if (!session) {
    if (record.Class == "user" && record.State != "closing" && !record.User.empty()) {
      Violation("live user session dropped", text);
    }
    return 0;
  }
  if (record.Class != "user" || record.State == "closing" || session->User.empty()) {
    Violation("session from a record that is no live user login", text);
  }
  if (session->StartTime < 0) Violation("negative start time", text);

  kvane::users::DalImpl collector(nullptr, std::make_shared<kvane::util::testing::FakeUserUtil>(),
                                  common::runtime::logger::testing::DiscardLogger(), [&] {
                                    return std::make_pair(
                                        std::vector<kvane::users::Session>{*session},
                                        common::exception::Error(nullptr));
                                  });
  auto [users, err] = collector.Info();
  if (err || users.size() != 1 || users[0].Username != session->User ||
      users[0].SessionID != session->Line || !users[0].LogonTime ||
      users[0].LogonTime->sec != session->StartTime) {
    Violation("record does not reflect its session", session->User);
  }
  rm::KelvaneCollection collection;
  collection.CreateTimeUTC = common::runtime::util::FromUnix(1709629964);
  collection.LoggedOnUsers = users;
  auto [body, merr] = rm::MarshalIndent(collection);
  if (merr) Violation("response body could not be encoded", session->User);
  if (!nlohmann::json::accept(body)) Violation("collection JSON does not parse", body);
  return 0;
}
