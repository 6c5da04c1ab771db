// The group file's lines through the file reader, the line parser in
// separator mode and the administrator rule. The parsed fields must be what
// the splitting promises, and every member named on the line of an
// administrator group must count as an administrator.

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "common/io/stream.h"
#include "common/procParser/parser.h"
#include "common/runtime/logger/logger.h"
#include "common/runtime/logger/testing.h"
#include "kvane/util/file_util.h"
#include "kvane/util/testing.h"
#include "kvane/util/user_util.h"

namespace {

using common::exception::Error;

[[noreturn]] void Violation(const char* what, std::string_view detail) {
  std::fprintf(stderr, "group file: %s: [%.*s]\n", what, static_cast<int>(detail.size()),
               detail.data());
  std::abort();
}

bool IsAsciiSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // Lines are parsed one by one and independently; a kilobyte holds plenty of
  // them, and longer inputs only make every run slower.
  if (size > 1024) return 0;
  std::string_view text(reinterpret_cast<const char*>(data), size);
  // The group file is the only file there is.
  auto host = std::make_shared<kvane::util::testing::FakeHostFiles>();
  host->files[kvane::util::kGroupFile] = std::string(text);
  auto files = std::make_shared<kvane::util::fileUtilImpl>(host, common::procParser::GetParser());

  auto [group, err] = files->GetData(kvane::util::kGroupFile, ":");
  if (err) Violation("key field 0 cannot be missing from a line with fields", text);
  if (!group) Violation("no data and no error", text);

  size_t newlines = 0;
  for (char c : text) newlines += c == '\n';
  if (group->Lines.size() > newlines + 1) Violation("more lines than the text holds", text);
  for (const auto& line : group->Lines) {
    for (const auto& field : line.Values) {
      if (field.empty()) Violation("empty field kept", text);
      if (IsAsciiSpace(field.front()) || IsAsciiSpace(field.back())) {
        Violation("field not trimmed", field);
      }
      if (field.find(':') != std::string::npos) Violation("separator inside a field", field);
      if (field.find('\n') != std::string::npos) Violation("line end inside a field", field);
    }
  }
  std::map<std::string_view, const common::procParser::Line*> last;
  for (const auto& l : group->Lines) {
    if (!l.Values.empty()) last[l.Values[0]] = &l;
  }
  if (last.size() != group->Map.size()) Violation("map keys are not the lines' first fields", text);
  for (const auto& [key, line] : group->Map) {
    auto it = last.find(key);
    if (it == last.end() || !(*it->second == line))
      Violation("map does not hold the last line", key);
  }

  // The check reads the file once, so every member named on an administrator
  // group's line goes through it; the two-group rule must agree with the
  // one-group rule applied to each group.
  const std::vector<std::string> adminGroups = {"sudo", "wheel"};
  kvane::util::userUtilImpl users(files, common::runtime::logger::testing::DiscardLogger(),
                                  kvane::util::kGroupFile, adminGroups);
  auto admins = kvane::util::AdminMembers(*group, adminGroups);
  for (const std::string& name : adminGroups) {
    auto line = group->Map.find(name);
    if (line == group->Map.end() || line->second.Values.size() != 4) continue;
    std::string_view members = line->second.Values[3];
    for (;;) {
      size_t comma = members.find(',');
      std::string member(members.substr(0, comma));
      if (!member.empty()) {
        if (!kvane::util::IsGroupMember(*group, name, member))
          Violation("member not admin", member);
        if (!admins.count(member)) Violation("member missing from the admin set", member);
        if (!users.CheckIsAdmin(member)) Violation("member not admin by the file", member);
      }
      if (comma == std::string_view::npos) break;
      members.remove_prefix(comma + 1);
    }
  }
  for (const std::string& admin : admins) {
    if (!kvane::util::IsGroupMember(*group, "sudo", admin) &&
        !kvane::util::IsGroupMember(*group, "wheel", admin)) {
      Violation("admin set names a non-member", admin);
    }
  }
  if (admins.count("")) Violation("the empty name is in the admin set", text);
  if (users.CheckIsAdmin("")) Violation("the empty name is an administrator", text);
  if (kvane::util::IsGroupMember(*group, "sudo", "a,b"))
    Violation("a name with a comma is admin", text);
  for (const auto& [path, cap] : host->opened) {
    if (path != kvane::util::kGroupFile) Violation("unexpected file", path);
  }
  return 0;
}
