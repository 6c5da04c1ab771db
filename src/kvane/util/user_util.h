#pragma once

#include <memory>
#include <string>
#include <utility>

#include "common/runtime/logger/log.h"
#include "kvane/util/file_util.h"

namespace kvane::util {

// The path of the group file the administrator check reads.
inline constexpr const char* kGroupFile = "/etc/group";

// Decides whether a user is an administrator of the host.
class UserUtil {
 public:
  virtual ~UserUtil() = default;
  // True only when user is, byte for byte, one of the members listed on the
  // last "sudo" line of the group file, and that line has exactly four
  // non-empty fields. Nothing else counts: not the group id, not a primary
  // group, not the name root. Read failures are logged and give false.
  virtual bool CheckIsAdmin(const std::string& user) = 0;
};

class userUtilImpl : public UserUtil {
 public:
  userUtilImpl(std::shared_ptr<FileUtil> fileUtil, common::runtime::logger::Log* log)
      : fileUtil(std::move(fileUtil)), log(log) {}
  bool CheckIsAdmin(const std::string& user) override;

 private:
  std::shared_ptr<FileUtil> fileUtil;
  common::runtime::logger::Log* log;
};

// The sudo rule over already-parsed group data.
bool IsSudoMember(const common::procParser::Data& group, const std::string& user);

std::shared_ptr<UserUtil> GetUserUtil();

}  // namespace kvane::util
