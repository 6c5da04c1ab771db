/*
 * Gets the last logged-on user by running the login history command through the environment and
 * reading its output. Info runs kLastCommand, and reruns once with kLastCountCommand when
 * RejectsCountOption accepts the error. It logs any failure that remains, then fills the record's
 * name from ParseLastUser, its soft-reboot flag and its administrator flag, and it never returns
 * an error. GetDal builds the collector with the shared logger and the configured administrator
 * check.
 */
#include "kvane/lastLoggedOn/dal.h"

#include <tuple>

#include "common/pluginUtils/transaction.h"
#include "common/runtime/logger/registry.h"
#include "common/runtime/util/text.h"
#include "kvane/util/history.h"
#include "model/context.h"

namespace kvane::lastLoggedOn {

std::string ParseLastUser(std::string_view output) {
  while (true) {
    size_t end = output.find('\n');
    std::string_view line = output.substr(0, end);
    if (!kvane::util::IsHistoryClosingLine(line) && !kvane::util::IsBootOrShutdownLine(line)) {
      // Only the text up to the first space counts. A line starting with a blank gives an empty
      // candidate and is skipped, and a tab is no separator, so "erin\tpts/0 x" yields
      // "erin\tpts/0".
      std::string_view candidate = line.substr(0, line.find(' '));
      if (!candidate.empty() && !common::runtime::util::EqualFoldASCII(candidate, "reboot")) {
        return std::string(candidate);
      }
    }
    if (end == std::string_view::npos) return "";
    output.remove_prefix(end + 1);
  }
}

std::pair<std::shared_ptr<resourceModel::kelvane::LastLoggedOnUser>, Error> DalImpl::Info() {
  auto user = std::make_shared<resourceModel::kelvane::LastLoggedOnUser>();
  user->LogonTime = ::model::DefaultLogonTime();
  auto [output, err] = environment->ExecuteBash(kLastCommand);
  if (kvane::util::RejectsCountOption(err)) {
    log->Debug(common::pluginUtils::LogTransactionID(), "command %s failed with : %+v, running %s",
               {kLastCommand, err, kLastCountCommand});
    // There is only one retry. Its output and error replace the first ones for every step below,
    // so the error log and the flags reflect the count form.
    std::tie(output, err) = environment->ExecuteBash(kLastCountCommand);
  }
  if (err) {
    log->Error(common::pluginUtils::LogTransactionID(), "Command Execution failed",
               "command last -10 execution failed due to : %+v", {err});
  }
  user->Username = ParseLastUser(output);
  // What a failed command printed is no whole history.
  user->SoftRebootRunning = !err && kvane::util::NewestBootIsRunningSoftReboot(output);
  // A nameless record is nobody, so never an administrator.
  user->IsAdmin = !user->Username.empty() && userUtil->CheckIsAdmin(user->Username);
  return {user, nullptr};
}

std::shared_ptr<kvane::model::LastLoggedOnUserDal> GetDal(const ::model::KvanePluginConfig& cfg,
                                                          std::shared_ptr<common::env::Env> env) {
  auto userUtil = kvane::util::GetUserUtil(cfg, env);
  return std::make_shared<DalImpl>(std::move(env), common::runtime::logger::Get(),
                                   std::move(userUtil));
}

}  // namespace kvane::lastLoggedOn
