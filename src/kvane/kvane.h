// Module kvane: the state route's orchestrator. It runs the collectors (one
// subfolder each), settles the last logged-on user and asks change
// detection (checksum/). It parses no command output and reads no host file.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "common/env/prefetch.h"
#include "common/exception/error.h"
#include "common/runtime/logger/log.h"
#include "common/runtime/util/time.h"
#include "kvane/checksum/checksum.h"
#include "kvane/model/collectors.h"
#include "kvane/util/host_file.h"
#include "model/config.h"
#include "model/context.h"
#include "resourceModel/kelvane/records.h"

namespace kvane {

using common::exception::Error;
namespace rm = resourceModel::kelvane;

// What one state collection gives the route handler.
struct Collected {
  // The host's state when it is to be reported, else none.
  std::shared_ptr<rm::KelvaneCollection> Collection;
  // The uptime collector's error (the other collectors' failures are only
  // logged), or the failure caught while collecting.
  Error Err;
  // Records Collection as reported in the checksum file, logging a failure.
  // Run it only once a response holding Collection has reached the agent
  // whole; empty when there is nothing to record.
  std::function<void()> AfterDelivery;
};

// The state collection as the route handler sees it.
class Provider {
 public:
  virtual ~Provider() = default;
  virtual Collected Process(const ::model::KelvaneContext& context) = 0;
};

// The collectors of the state route. Adding one: a field here, a Stage in
// Stages (its stage name, its rule and where its result goes), a line in
// Factory and one in the tests' set-up (kvane_test.cpp).
struct Collectors {
  std::shared_ptr<model::LastBootDal> LastBootup;
  std::shared_ptr<model::LastLoggedOnUserDal> LastLoggedOn;
  std::shared_ptr<model::LoggedOnUsersDal> Users;
  std::shared_ptr<model::Uptime> Uptime;
};

// A collector's failure, one rule for all of them. A collector returns an
// error only when it has no member to give (or, for the boot time, when its
// last source failed); the orchestrator logs that error once, as
// "Unable to fetch Data <stage name> <error>", and applies the stage's
// OnFailure rule. What a collector recovers from itself (a fallback command
// it takes, a history it could not read, leaving the user unnamed) it logs
// where that happens and does not return.
enum class OnFailure {
  // Logged; the collector's member stays as it left it (empty when it gave
  // nothing) and the answer goes on without it.
  LeaveOut,
  // Logged, and the answer is an error (500) once change detection has run.
  FailAnswer,
};

// One collector as the orchestrator runs it.
struct Stage {
  const char* Name;  // in the log line of a failure: "Uptime.Info()"
  OnFailure Rule;
  // Calls the collector and puts what it gave into the collection, also
  // beside an error; returns the collector's error.
  std::function<Error(rm::KelvaneCollection&)> Run;
};

// The collectors in the order they run, each with its rule: the boot time,
// the last logged-on user and the logged-on users are left out when they
// fail; only the uptime collector's failure fails the answer. The rule is
// the stage's own, whatever order the stages run in.
std::vector<Stage> Stages(const Collectors& collectors);

// Runs the collectors one after the other, counts the uptime from a soft
// reboot that the boot time names, completes the last logged-on user from
// the sessions open now, and asks change detection whether to report.
class kvaneImpl : public Provider {
 public:
  kvaneImpl(const Collectors& collectors, common::runtime::logger::Log* log,
            std::shared_ptr<checksum::Handler> checksumHandler,
            std::shared_ptr<common::runtime::util::Clock> clock)
      : kvaneImpl(Stages(collectors), log, std::move(checksumHandler), std::move(clock)) {}
  kvaneImpl(std::vector<Stage> stages, common::runtime::logger::Log* log,
            std::shared_ptr<checksum::Handler> checksumHandler,
            std::shared_ptr<common::runtime::util::Clock> clock);

  Collected Process(const ::model::KelvaneContext& context) override;

  // Has Process start these command lines side by side before the collectors
  // ask for them one after the other (the collectors must run them through env).
  void StartAhead(std::shared_ptr<common::env::PrefetchingEnv> env,
                  std::vector<std::string> commandLines);

 private:
  Collected collect(std::shared_ptr<rm::KelvaneCollection>& assembled);
  // After a soft reboot the boot time is the soft reboot's while the
  // kernel's uptime runs on; the uptime then counts from the boot time, so
  // that both describe the same boot (kvane::uptime::UptimeSinceSoftReboot),
  // told by the boot time's distance from the kernel's start or by the login
  // history the last-user collector read.
  void countUptimeFromTheBoot(rm::KelvaneCollection& collection) const;
  // Stores the record of a report that has been delivered.
  std::function<void()> afterDelivery(::model::ChecksumConfig record) const;

  std::vector<Stage> StagesToRun;
  common::runtime::logger::Log* Log;
  std::shared_ptr<checksum::Handler> ChecksumHandler;
  std::shared_ptr<common::runtime::util::Clock> Clock;
  std::shared_ptr<common::env::PrefetchingEnv> Ahead;
  std::vector<std::string> AheadCommands;

 public:
  // The host read that the run's end cut short, if any, asked after each
  // collector. The first one ends the collection: the run has no time left
  // for the rest, and the answer is that error (a 500 naming the file),
  // also when the collector itself tolerated the file.
  std::function<Error()> CutShortRead = kvane::util::CutShortHostRead;
};

// The first command line of each collector, which the orchestrator starts
// ahead of the collectors (a fallback runs only when its collector needs it).
std::vector<std::string> FirstCommands();

// The orchestrator over the real collectors and change detection, set up as
// cfg says, the process logger and the system clock.
std::shared_ptr<Provider> Factory(const ::model::KvanePluginConfig& cfg);

// Completes last from the newest named entry of users (name, logon time,
// admin flag) and returns that entry's status; "Inactive", with last left as
// it was, when no named user is logged on.
std::string isLastLoggedOnUserActive(const std::vector<rm::LoggedOnUser>& users,
                                     rm::LastLoggedOnUser& last);

// The named entry with the latest logon time in whole seconds; among equal
// times the last in list order. None when no entry has a name.
std::optional<rm::LoggedOnUser> lastLoggedonUser(const std::vector<rm::LoggedOnUser>& users);

}  // namespace kvane
