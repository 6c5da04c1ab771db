#include "kvane/kvane.h"

#include <exception>
#include <limits>

#include "common/exception/exception.h"
#include "common/pluginUtils/transaction.h"
#include "common/runtime/logger/registry.h"
#include "common/runtime/util/format.h"
#include "kvane/bootup/dal.h"
#include "kvane/lastLoggedOn/dal.h"
#include "kvane/uptime/dal.h"
#include "kvane/uptime/soft_reboot.h"
#include "kvane/users/dal.h"
#include "resourceModel/kelvane/json.h"

namespace kvane {
namespace {

using common::pluginUtils::LogTransactionID;

constexpr const char* kFetchFailed = "Unable to fetch Data";

void LogChecksumFailure(common::runtime::logger::Log* log, const Error& err) {
  log->Error(LogTransactionID(), kFetchFailed,
             "Error occured while validating checksum. Reason : %+v",
             {common::exception::MessageOf(err)});
}

}  // namespace

std::vector<Stage> Stages(const Collectors& collectors) {
  return {
      {"LastBootup.Info()", OnFailure::LeaveOut,
       [dal = collectors.LastBootup](rm::KelvaneCollection& c) {
         auto [boot, err] = dal->Info();
         c.StartupStatus = std::move(boot);
         return err;
       }},
      {"LastLoggedOn.Info()", OnFailure::LeaveOut,
       [dal = collectors.LastLoggedOn](rm::KelvaneCollection& c) {
         auto [last, err] = dal->Info();
         c.LastLoggedOnUser = std::move(last);
         return err;
       }},
      {"Users.Info()", OnFailure::LeaveOut,
       [dal = collectors.Users](rm::KelvaneCollection& c) {
         auto [users, err] = dal->Info();
         c.LoggedOnUsers = std::move(users);
         return err;
       }},
      {"Uptime.Info()", OnFailure::FailAnswer,
       [dal = collectors.Uptime](rm::KelvaneCollection& c) {
         auto [uptime, err] = dal->Info();
         if (uptime) c.Uptime = uptime->Uptime;
         return err;
       }},
  };
}

kvaneImpl::kvaneImpl(std::vector<Stage> stages, common::runtime::logger::Log* log,
                     std::shared_ptr<checksum::Handler> checksumHandler,
                     std::shared_ptr<common::runtime::util::Clock> clock)
    : StagesToRun(std::move(stages)),
      Log(log),
      ChecksumHandler(std::move(checksumHandler)),
      Clock(std::move(clock)) {}

Collected kvaneImpl::Process(const ::model::KelvaneContext&) {
  // A failure thrown anywhere below must not end the process: it becomes the
  // error, and the collection is whatever had been assembled by then.
  std::shared_ptr<rm::KelvaneCollection> assembled;
  // The stack shows where the failure was made when it recorded that; any
  // other exception shows only the stack it was caught on.
  std::string what, stack;
  try {
    if (Ahead) Ahead->Prefetch(AheadCommands);
    return collect(assembled);
  } catch (const common::exception::Failure& e) {
    what = e.what();
    stack = e.StackText();
  } catch (const std::exception& e) {
    what = e.what();
    stack = common::exception::CurrentStackText();
  } catch (...) {
    what = "unknown exception";
    stack = common::exception::CurrentStackText();
  }
  return {assembled, common::runtime::util::Errorf("Error : %v, StackTrace : %s", {what, stack}),
          nullptr};
}

Collected kvaneImpl::collect(std::shared_ptr<rm::KelvaneCollection>& assembled) {
  auto collection = std::make_shared<rm::KelvaneCollection>();
  // The answer's error is that of the first failed collector whose rule says
  // so (only the uptime collector's); every returned failure is logged here,
  // once (see OnFailure).
  Error err;
  for (const Stage& stage : StagesToRun) {
    Error stageErr = stage.Run(*collection);
    if (stageErr) Log->Error(LogTransactionID(), kFetchFailed, "%s %v", {stage.Name, stageErr});
    if (Error cut = CutShortRead ? CutShortRead() : nullptr) {
      assembled = collection;
      return {nullptr, cut, nullptr};
    }
    if (!stageErr) continue;
    if (stage.Rule == OnFailure::FailAnswer && !err) err = stageErr;
  }

  countUptimeFromTheBoot(*collection);

  // The history's user gives way to the newest open session (see
  // isLastLoggedOnUserActive).
  if (auto& last = collection->LastLoggedOnUser) {
    last->Status = isLastLoggedOnUserActive(collection->LoggedOnUsers, *last);
  }
  collection->CreateTimeUTC = common::runtime::util::InUTC(Clock->Now());
  collection->CreatedBy = rm::kCreatedBy;
  collection->Type = rm::kTypeCollection;
  collection->Name = rm::kName;
  assembled = collection;

  checksum::Decision decision = ChecksumHandler->ValidateDataChanged(collection.get());
  const bool expired = decision.Expired;
  if (decision.Err) LogChecksumFailure(Log, decision.Err);

  // The checksum file is left as it is until the report has been delivered.
  std::function<void()> record;
  if (decision.Record) record = afterDelivery(std::move(*decision.Record));

  const rm::CollectionText text(collection.get());
  if (expired) {
    Log->Info(LogTransactionID(), "snapshot expired for data %+v", {text});
    return {collection, err, std::move(record)};
  }
  if (decision.Send) {
    Log->Debug(LogTransactionID(),
               "Change detected !!  Snapshot Expired : %v Data :  data : %+v cfgErr : %+v",
               {expired, text, decision.Err});
    return {collection, err, std::move(record)};
  }
  Log->Debug(LogTransactionID(), "No change detected !! Snapshot Expired : %v Data :  data : %+v",
             {expired, rm::CollectionText(nullptr)});
  return {nullptr, err, nullptr};
}

void kvaneImpl::countUptimeFromTheBoot(rm::KelvaneCollection& collection) const {
  if (!collection.StartupStatus || !collection.StartupStatus->LastBootUpTimeUTC ||
      !collection.Uptime) {
    return;
  }
  const common::runtime::util::Instant& boot = *collection.StartupStatus->LastBootUpTimeUTC;
  const int64_t kernelUptime = collection.Uptime->SystemUptime;
  const bool historySays =
      collection.LastLoggedOnUser && collection.LastLoggedOnUser->SoftRebootRunning;
  if (auto since = uptime::UptimeSinceSoftReboot(boot, kernelUptime, Clock->Now(), historySays)) {
    Log->Debug(
        LogTransactionID(),
        "soft reboot: the boot at %s lies %d s after the kernel's start%s, uptime %d s "
        "counted from it instead of %d s",
        {common::runtime::util::FormatRFC3339Nano(boot), kernelUptime - *since,
         historySays ? " (the login history shows a soft reboot)" : "", *since, kernelUptime});
    // The uptime collector's record stays as it gave it.
    collection.Uptime = std::make_shared<rm::Uptime>(*collection.Uptime);
    collection.Uptime->SystemUptime = *since;
  }
}

std::function<void()> kvaneImpl::afterDelivery(::model::ChecksumConfig record) const {
  // Runs after Process has returned, from the listener: nothing of this
  // object is used, only the shared handler, the process logger and the record.
  return [log = Log, handler = ChecksumHandler, record = std::move(record)] {
    Error err;
    try {
      err = handler->CommitReport(record);
    } catch (const std::exception& e) {
      err = common::exception::MakeError(e.what());
    } catch (...) {
      err = common::exception::MakeError("unknown exception");
    }
    // Logged as a failed write while deciding was, only later.
    if (err) LogChecksumFailure(log, err);
  };
}

void kvaneImpl::StartAhead(std::shared_ptr<common::env::PrefetchingEnv> env,
                           std::vector<std::string> commandLines) {
  Ahead = std::move(env);
  AheadCommands = std::move(commandLines);
}

std::shared_ptr<Provider> Factory(const ::model::KvanePluginConfig& cfg) {
  // The first command of each collector starts at once; a fallback command
  // still runs only when its collector finds it needs it.
  auto env = std::make_shared<common::env::PrefetchingEnv>(common::env::GetEnv());
  Collectors collectors{
      .LastBootup = bootup::GetDal(cfg, env),
      .LastLoggedOn = lastLoggedOn::GetDal(cfg, env),
      .Users = users::GetDal(cfg, env),
      .Uptime = uptime::GetDal(cfg, env),
  };
  auto provider =
      std::make_shared<kvaneImpl>(collectors, common::runtime::logger::Get(),
                                  checksum::GetHandler(), common::runtime::util::SystemClock());
  provider->StartAhead(env, FirstCommands());
  return provider;
}

std::vector<std::string> FirstCommands() {
  return {bootup::kWhoCommand, lastLoggedOn::kLastCommand, uptime::kProcCommand};
}

std::string isLastLoggedOnUserActive(const std::vector<rm::LoggedOnUser>& users,
                                     rm::LastLoggedOnUser& last) {
  if (users.empty()) return "Inactive";
  std::optional<rm::LoggedOnUser> newest = lastLoggedonUser(users);
  if (!newest) return "Inactive";
  last.Username = newest->Username;
  last.LogonTime = newest->LogonTime;
  last.IsAdmin = newest->IsAdmin;
  return newest->Status;
}

std::optional<rm::LoggedOnUser> lastLoggedonUser(const std::vector<rm::LoggedOnUser>& users) {
  const rm::LoggedOnUser* kept = nullptr;
  int64_t keptSec = 0;
  for (const auto& u : users) {
    if (u.Username.empty()) continue;
    // The users collector always sets a logon time; one without counts as the
    // earliest possible so that it never hides a timed session.
    const int64_t sec =
        u.LogonTime ? u.LogonTime->UnixSeconds() : std::numeric_limits<int64_t>::min();
    if (!kept || sec >= keptSec) {
      kept = &u;
      keptSec = sec;
    }
  }
  if (!kept) return std::nullopt;
  return *kept;
}

}  // namespace kvane
