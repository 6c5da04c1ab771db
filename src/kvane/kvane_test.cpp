/*
 * Tests the state-collection orchestrator. Fake collectors and a fake change-detection handler
 * note each call in one shared Calls list, so the tests can check the order in which Process runs
 * them, and they can be told to throw. ProcessTest builds the four fakes with passing defaults and
 * runs Process through Orchestrator. It keeps the returned AfterDelivery so a test can run it
 * later, and counts pieces of the captured log. Later suites check lastLoggedonUser and
 * isLastLoggedOnUserActive directly, run the real boot, last-user and uptime collectors over a
 * PrefetchingEnv started with StartAhead, and check that the fixture list of host commands matches
 * the collectors' command constants and FirstCommands.
 */
#include "kvane/kvane.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <optional>
#include <set>
#include <stdexcept>

#include <nlohmann/json.hpp>

#include "common/env/testing.h"
#include "common/exception/exception.h"
#include "common/io/stream.h"
#include "common/procParser/parser.h"
#include "common/runtime/logger/logger.h"
#include "common/runtime/util/testing.h"
#include "config/testing.h"
#include "kvane/bootup/dal.h"
#include "kvane/lastLoggedOn/dal.h"
#include "kvane/model/testing.h"
#include "kvane/uptime/dal.h"
#include "kvane/util/file_util.h"
#include "kvane/util/testing.h"
#include "kvane/util/user_util.h"
#include "resourceModel/kelvane/json.h"

namespace kvane {
namespace {

using common::exception::MakeError;
using common::exception::MessageOf;
using common::runtime::util::FromUnix;
using common::runtime::util::Instant;

// The "now" of every test; other times are written as offsets from it, so kT - 7200 is a boot two
// hours before now.
constexpr int64_t kT = 1709629964;  // 2024-03-05T09:12:44Z

// Shown two hours east of UTC: the collection must still be stamped in UTC.
std::shared_ptr<common::runtime::util::testing::ManualClock> FixedClock() {
  // The 250000000 nanoseconds are why the expected createTimeUTC values end in ".25Z".
  return std::make_shared<common::runtime::util::testing::ManualClock>(
      Instant{kT, 250000000, 7200});
}

// The fake collectors note their calls in one shared list, so the order shows.
struct Calls {
  std::vector<std::string> order;
  // Set by a test to make one fake fail by throwing; empty means no stage throws.
  std::string throwIn;  // name of the stage that throws instead of returning
  void Note(const std::string& stage) {
    order.push_back(stage);
    // The stage is noted before the throw, so a throwing stage still appears in order.
    if (stage == throwIn) throw std::runtime_error("boom in " + stage);
  }
};

using model::testing::FakeBoot;
using model::testing::FakeLast;
using model::testing::FakeUptime;
using model::testing::FakeUsers;

// A fake collector that notes its calls as stage.
template <typename Fake>
std::shared_ptr<Fake> Noting(Calls& calls, const char* stage) {
  auto fake = std::make_shared<Fake>();
  // The callback holds calls by reference, so the Calls object must outlive the fake and every run
  // of it.
  fake->onInfo = [&calls, stage] { calls.Note(stage); };
  return fake;
}

// Every orchestrator of these tests is built here.
std::unique_ptr<kvaneImpl> Orchestrator(
    std::vector<Stage> stages, common::runtime::logger::Log* log,
    std::shared_ptr<checksum::Handler> checksum,
    std::shared_ptr<common::runtime::util::Clock> clock = FixedClock()) {
  // Uses the constructor that takes stages, so tests can pass reordered lists or extra stages
  // without adding a collector.
  return std::make_unique<kvaneImpl>(std::move(stages), log, std::move(checksum), std::move(clock));
}

class FakeChecksum : public checksum::Handler {
 public:
  explicit FakeChecksum(Calls& c) : calls(c) {}
  Calls& calls;
  // By default the collection counts as changed and not expired, with no error and no record, so
  // Process returns the collection but no AfterDelivery until a test puts a record in.
  checksum::Decision decision{true, false, nullptr, std::nullopt};
  std::string seen;  // compact JSON of the collection it was given
  std::vector<::model::ChecksumConfig> committed;
  Error commitErr;
  checksum::Decision ValidateDataChanged(const rm::KelvaneCollection* c) override {
    calls.Note("checksum");
    // Kept so a test can compare what change detection was given with what Process returned.
    seen = rm::MarshalCompact(c).first;
    return decision;
  }
  Error CommitReport(const ::model::ChecksumConfig& record) override {
    calls.Note("commit");
    committed.push_back(record);
    return commitErr;
  }
};

// Every session built here is "Active"; nsec lets two sessions share one whole second and differ
// only below it.
rm::LoggedOnUser User(const std::string& name, int64_t sec, int32_t nsec = 0, bool admin = false) {
  rm::LoggedOnUser u;
  u.Username = name;
  u.Status = "Active";
  u.IsAdmin = admin;
  u.LogonTime = FromUnix(sec, nsec);
  return u;
}

class ProcessTest : public ::testing::Test {
 protected:
  // Defaults under which every collector succeeds. The boot lies 7200 s before kT and the kernel
  // uptime is 7200 s, so both describe one boot and no soft-reboot correction applies. The history
  // names root a day before kT, which the open session of alice, 600 s before kT, then replaces.
  ProcessTest() {
    boot_->result = std::make_shared<rm::StartupStatus>();
    boot_->result->LastBootUpTimeUTC = FromUnix(kT - 7200);
    last_->result = std::make_shared<rm::LastLoggedOnUser>();
    last_->result->Username = "root";
    last_->result->LogonTime = FromUnix(kT - 86400);
    users_->result = {User("alice", kT - 600)};
    uptime_->result = std::make_shared<rm::KelvaneCollection>();
    uptime_->result->Uptime = std::make_shared<rm::Uptime>();
    uptime_->result->Uptime->SystemUptime = 7200;
  }

  // The fake collectors; a new collector's fake is set up here.
  Collectors Fakes() const {
    return {.LastBootup = boot_, .LastLoggedOn = last_, .Users = users_, .Uptime = uptime_};
  }

  // The collection and the error; what is to run after delivery is kept in afterDelivery_.
  std::pair<std::shared_ptr<rm::KelvaneCollection>, Error> Run() { return Run(Stages(Fakes())); }
  // Each call replaces afterDelivery_, so a test must run or check it before the next Run.
  std::pair<std::shared_ptr<rm::KelvaneCollection>, Error> Run(std::vector<Stage> stages) {
    ::model::KelvaneContext ctx;
    ctx.TransactionID = "req-1";
    // The orchestrator is destroyed when this statement ends; afterDelivery_ can still run later
    // because the closure holds only the handler, the logger and the record.
    Collected out = Orchestrator(std::move(stages), log_.get(), checksum_)->Process(ctx);
    afterDelivery_ = std::move(out.AfterDelivery);
    return {out.Collection, out.Err};
  }

  // Counts overlapping matches too, since each search resumes one character after the last match.
  int Count(const std::string& needle) const {
    int n = 0;
    for (size_t p = log_.text().find(needle); p != std::string::npos;
         p = log_.text().find(needle, p + 1)) {
      ++n;
    }
    return n;
  }

  // Declared before the fakes so that it is built first; their Note callbacks capture it by
  // reference.
  Calls calls_;
  std::shared_ptr<FakeBoot> boot_ = Noting<FakeBoot>(calls_, "boot");
  std::shared_ptr<FakeLast> last_ = Noting<FakeLast>(calls_, "last");
  std::shared_ptr<FakeUsers> users_ = Noting<FakeUsers>(calls_, "users");
  std::shared_ptr<FakeUptime> uptime_ = Noting<FakeUptime>(calls_, "uptime");
  std::shared_ptr<FakeChecksum> checksum_ = std::make_shared<FakeChecksum>(calls_);
  util::testing::CapturedLog log_;
  std::function<void()> afterDelivery_;
};

// All collectors succeed. The checksum runs only after all four collectors, and the last logged-on
// user becomes alice, the newest open session, in place of the history's root.
TEST_F(ProcessTest, CollectsInOrderAndAssemblesTheCollection) {
  auto [c, err] = Run();
  EXPECT_EQ(err, nullptr);
  EXPECT_EQ(calls_.order,
            (std::vector<std::string>{"boot", "last", "users", "uptime", "checksum"}));
  ASSERT_NE(c, nullptr);
  EXPECT_EQ(
      rm::MarshalCompact(c.get()).first,
      R"({"createTimeUTC":"2024-03-05T09:12:44.25Z","createdBy":"/agent/plugin/kelvane",)"
      R"("name":"kelvane","type":"kelvaneCollection",)"
      R"("startupStatus":{"lastBootUpTimeUTC":"2024-03-05T07:12:44Z"},)"
      R"("lastLoggedOnUser":{"username":"alice","logonTime":"2024-03-05T09:02:44Z","status":"Active","isAdmin":false},)"
      R"("loggedOnUsers":[{"username":"alice","status":"Active","isAdmin":false,"logonTime":"2024-03-05T09:02:44Z"}],)"
      R"("uptime":{"systemUptime":7200}})");
  // Change detection saw the collection only after it was completed and stamped, identical to what
  // is returned.
  EXPECT_EQ(checksum_->seen, rm::MarshalCompact(c.get()).first);
}

// A soft reboot gives the boot records a time well after the kernel's start;
// the uptime then counts from that boot too. A normal boot keeps the kernel's.
TEST_F(ProcessTest, UptimeCountsFromTheBootTimeAfterASoftReboot) {
  struct Case {
    const char* name;
    std::optional<int64_t> boot;  // seconds before now; none: the boot collector failed
    bool uptimeFails;
    bool history;            // the history collector saw a soft reboot still running
    const char* wantUptime;  // the answer's uptime member
  };
  // With the fixture's kernel uptime of 7200 s: a boot 1800 s before now lies 5400 s after the
  // kernel's start, so the uptime counts from it (1800). Boots 59 s or 290 s after the start keep
  // 7200. A boot 120 s after the start becomes 7080 only when the history shows a soft reboot.
  // Without a boot time, or with the uptime missing, nothing is recounted.
  const Case cases[] = {
      {"NormalBoot", 7200 - 59, false, false, R"({"systemUptime":7200})"},
      {"UserspaceStartedLate", 7200 - 290, false, false, R"({"systemUptime":7200})"},
      {"SoftReboot", 1800, false, false, R"({"systemUptime":1800})"},
      // Two minutes after the kernel's start: only the history tells it.
      {"EarlySoftRebootInTheHistory", 7200 - 120, false, true, R"({"systemUptime":7080})"},
      {"EarlySoftRebootUnrecorded", 7200 - 120, false, false, R"({"systemUptime":7200})"},
      {"SoftRebootInTheHistory", 1800, false, true, R"({"systemUptime":1800})"},
      {"HistoryWithoutBootTime", std::nullopt, false, true, R"({"systemUptime":7200})"},
      {"NoBootTime", std::nullopt, false, false, R"({"systemUptime":7200})"},
      {"NoUptime", 1800, true, false, "null"},
  };
  // Saved so that the cases which null the uptime result can give it back in later cases.
  const auto kernelUptime = uptime_->result;
  for (const Case& c : cases) {
    last_->result->SoftRebootRunning = c.history;
    // A fresh record each case, so a boot time from an earlier case cannot leak in; on failure the
    // collector still gives an empty record beside its error.
    boot_->result = std::make_shared<rm::StartupStatus>();
    boot_->err = nullptr;
    if (c.boot) {
      boot_->result->LastBootUpTimeUTC = FromUnix(kT - *c.boot);
    } else {
      boot_->err = MakeError("who failed");
    }
    uptime_->err = c.uptimeFails ? MakeError("no uptime") : nullptr;
    // When the uptime fails its member stays empty; the answer's uptime is then "null" and no
    // correction runs.
    uptime_->result = c.uptimeFails ? nullptr : kernelUptime;
    auto [col, err] = Run();
    ASSERT_NE(col, nullptr) << c.name;
    const std::string uptime =
        col->Uptime ? nlohmann::json::parse(rm::MarshalCompact(col.get()).first)["uptime"].dump()
                    : "null";
    EXPECT_EQ(uptime, c.wantUptime) << c.name;
    // The history's finding is no member of the answer.
    EXPECT_EQ(checksum_->seen.find("oftReboot"), std::string::npos) << c.name;
    // The collector's own record is left as it gave it.
    if (uptime_->result) {
      // Holds because the orchestrator replaces the collection's uptime with a corrected copy
      // instead of editing the record it shares with the collector.
      EXPECT_EQ(uptime_->result->Uptime->SystemUptime, 7200) << c.name;
    }
  }
}

// Only the uptime error is returned, yet the collection is still returned, holding just the stamp
// members. Each of the four failures is logged exactly once and there are no other error lines.
TEST_F(ProcessTest, EveryCollectorFailing) {
  boot_->result = nullptr;
  boot_->err = MakeError("no boot");
  last_->result = nullptr;
  last_->err = MakeError("no last");
  users_->result.clear();
  users_->err = MakeError("no users");
  uptime_->result = nullptr;
  uptime_->err = MakeError("no uptime");
  auto [c, err] = Run();
  EXPECT_EQ(common::exception::MessageOf(err), "no uptime");
  ASSERT_NE(c, nullptr);
  EXPECT_EQ(rm::MarshalCompact(c.get()).first,
            R"({"createTimeUTC":"2024-03-05T09:12:44.25Z","createdBy":"/agent/plugin/kelvane",)"
            R"("name":"kelvane","type":"kelvaneCollection"})");
  EXPECT_EQ(Count("ERROR"), 4) << log_.text();
  for (const char* line : {"Unable to fetch Data LastBootup.Info() no boot",
                           "Unable to fetch Data LastLoggedOn.Info() no last",
                           "Unable to fetch Data Users.Info() no users",
                           "Unable to fetch Data Uptime.Info() no uptime"}) {
    EXPECT_EQ(Count(line), 1) << line << "\n" << log_.text();
  }
}

TEST_F(ProcessTest, OnlyTheUptimeErrorIsReturnedAndResultsBesideErrorsAreUsed) {
  // The boot collector gives its result and an error together; the result must still reach the
  // collection.
  boot_->err = MakeError("partial boot");
  uptime_->err = MakeError("no uptime");
  uptime_->result = nullptr;
  auto [c, err] = Run();
  EXPECT_EQ(common::exception::MessageOf(err), "no uptime");
  ASSERT_NE(c, nullptr);
  EXPECT_NE(c->StartupStatus, nullptr);
  EXPECT_NE(c->LastLoggedOnUser, nullptr);
  EXPECT_EQ(c->LoggedOnUsers.size(), 1u);
  EXPECT_EQ(c->Uptime, nullptr);
  // Change detection still runs after the uptime failure; the error is returned beside the
  // collection.
  EXPECT_EQ(calls_.order.back(), "checksum");

  // An earlier collector's error alone does not reach the caller.
  uptime_->err = nullptr;
  EXPECT_EQ(Run().second, nullptr);
}

// A collector added to the run whose failure only leaves its member out costs
// the answer nothing but its log line, wherever it runs; the uptime
// collector's failure fails the answer wherever that runs.
// A host file that the run's end cut short (whether or not its collector
// tolerated it) ends the collection after that collector: the answer is
// that error, nothing is collected further, checked or recorded.
TEST_F(ProcessTest, AHostReadCutShortEndsTheCollection) {
  // For each position, the collection is cut short after that stage and the stages behind it never
  // run.
  const std::vector<std::string> stages = {"boot", "last", "users", "uptime"};
  for (size_t cutIn = 0; cutIn < stages.size(); ++cutIn) {
    SCOPED_TRACE("cut short in " + stages[cutIn]);
    calls_.order.clear();
    ::model::KelvaneContext ctx;
    auto orchestrator = Orchestrator(Stages(Fakes()), log_.get(), checksum_);
    const Error cut = MakeError("read /etc/group: the run's deadline passed");
    // Returns the cut error once more than cutIn stages have been noted, i.e. right after stage
    // number cutIn. Stage 0 is boot, so cutIn 0 stops after boot alone. The checksum is never
    // noted, and no collection or AfterDelivery is returned.
    orchestrator->CutShortRead = [&] { return calls_.order.size() > cutIn ? cut : nullptr; };
    Collected out = orchestrator->Process(ctx);
    EXPECT_EQ(out.Err, cut);
    EXPECT_EQ(out.Collection, nullptr);
    EXPECT_FALSE(out.AfterDelivery);
    EXPECT_EQ(calls_.order, std::vector<std::string>(stages.begin(), stages.begin() + cutIn + 1));
  }
}

// A LeaveOut stage that always fails is inserted at each position. The stages write separate
// members, and the uptime correction and user completion run after all stages, so every order must
// match the usual answer exactly.
TEST_F(ProcessTest, FailureRulesHoldWhateverTheOrder) {
  const Stage added{"Added.Info()", OnFailure::LeaveOut,
                    [](rm::KelvaneCollection&) { return MakeError("added failed"); }};
  for (bool uptimeFails : {false, true}) {
    SCOPED_TRACE(uptimeFails ? "uptime fails" : "uptime collected");
    if (uptimeFails) {
      uptime_->result = nullptr;
      uptime_->err = MakeError("no uptime");
    }
    // The answer without the added collector, in the usual order.
    auto [reference, referenceErr] = Run();
    ASSERT_NE(reference, nullptr);
    const std::string want = rm::MarshalCompact(reference.get()).first;
    const std::string wantErr = uptimeFails ? "no uptime" : "<nil>";
    EXPECT_EQ(MessageOf(referenceErr), wantErr);

    // The added collector at every place, and the whole order reversed.
    std::vector<std::vector<Stage>> orders;
    // Four stages give five places for the added one, from first to last.
    for (size_t at = 0; at <= Stages(Fakes()).size(); ++at) {
      std::vector<Stage> stages = Stages(Fakes());
      stages.insert(stages.begin() + static_cast<std::ptrdiff_t>(at), added);
      orders.push_back(stages);
    }
    // Copies the order with the added stage last and reverses it, so the added stage runs first
    // and the uptime collector second.
    orders.push_back(orders.back());
    std::reverse(orders.back().begin(), orders.back().end());
    for (size_t i = 0; i < orders.size(); ++i) {
      SCOPED_TRACE(i == orders.size() - 1 ? "reversed" : "added at " + std::to_string(i));
      // Cleared so each order's single log line of the added stage is counted on its own.
      log_.clear();
      auto [c, err] = Run(orders[i]);
      EXPECT_EQ(MessageOf(err), wantErr);
      ASSERT_NE(c, nullptr);
      EXPECT_EQ(rm::MarshalCompact(c.get()).first, want);
      EXPECT_EQ(Count("Unable to fetch Data Added.Info() added failed"), 1) << log_.text();
    }
  }
}

// A decision's error is only logged and never becomes the answer's error, so err stays empty in
// every case. The collection is returned only when the decision says to send it.
TEST_F(ProcessTest, ChangeDetectionOutcomes) {
  struct Case {
    const char* name;
    checksum::Decision decision;
    bool returned;
    std::vector<std::string> logged;
  } cases[] = {
      {"expired",
       {true, true, nullptr, std::nullopt},
       true,
       {"INFO", "snapshot expired for data &{CreateTimeUTC:2024"}},
      {"changed",
       {true, false, nullptr, std::nullopt},
       true,
       {"DEBUG", "Change detected !!  Snapshot Expired : false Data :  data : &{CreateTimeUTC:",
        "cfgErr : <nil>"}},
      {"unchanged",
       {false, false, nullptr, std::nullopt},
       false,
       {"DEBUG", "No change detected !! Snapshot Expired : false Data :  data : <nil>\n"}},
      {"hashing failed",
       {true, false, MakeError("cannot encode"), std::nullopt},
       true,
       {"Unable to fetch Data Error occured while validating checksum. Reason : cannot encode",
        "cfgErr : cannot encode"}},
      {"configuration unreadable",
       {false, false, MakeError("Failed to deserialize"), std::nullopt},
       false,
       {"Reason : Failed to deserialize", "No change detected"}},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    log_.clear();
    checksum_->decision = tc.decision;
    auto [c, err] = Run();
    EXPECT_EQ(err, nullptr);
    EXPECT_EQ(c != nullptr, tc.returned);
    // Each expected piece must appear exactly once in that run's log.
    for (const auto& piece : tc.logged) EXPECT_EQ(Count(piece), 1) << piece << "\n" << log_.text();
  }
}

// bob, 60 s before kT, beats alice at 600 s before; the unnamed session at kT is skipped. bob's
// name, time and admin flag replace root's and the status becomes "Active". With no named session
// root stays, now "Inactive"; with no history record nothing is completed.
TEST_F(ProcessTest, LastLoggedOnUserCompletion) {
  struct Case {
    const char* name;
    std::vector<rm::LoggedOnUser> users;
    bool collectorHasRecord;
    std::string want;  // compact JSON of lastLoggedOnUser, "" when absent
  } cases[] = {
      {"newest named user wins",
       {User("alice", kT - 600), User("bob", kT - 60, 0, true), User("", kT)},
       true,
       R"({"username":"bob","logonTime":"2024-03-05T09:11:44Z","status":"Active","isAdmin":true})"},
      {"nobody logged on",
       {},
       true,
       R"({"username":"root","logonTime":"2024-03-04T09:12:44Z","status":"Inactive","isAdmin":false})"},
      {"only unnamed sessions",
       {User("", kT)},
       true,
       R"({"username":"root","logonTime":"2024-03-04T09:12:44Z","status":"Inactive","isAdmin":false})"},
      {"collector gave no record", {User("alice", kT)}, false, ""},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    users_->result = tc.users;
    // Not undone, which is why this case comes last.
    if (!tc.collectorHasRecord) last_->result = nullptr;
    auto [c, err] = Run();
    ASSERT_NE(c, nullptr);
    if (tc.want.empty()) {
      EXPECT_EQ(c->LastLoggedOnUser, nullptr);
    } else {
      ASSERT_NE(c->LastLoggedOnUser, nullptr);
      rm::KelvaneCollection only;
      only.LastLoggedOnUser = c->LastLoggedOnUser;
      EXPECT_EQ(rm::MarshalCompact(&only).first, R"({"lastLoggedOnUser":)" + tc.want + "}");
    }
  }
}

// A throw in a collector happens before the collection is handed out, so none comes back. A throw
// in the checksum comes after, so the assembled collection is kept beside the error. The message
// starts with the exception text and then the stack.
TEST_F(ProcessTest, ThrownFailuresBecomeTheError) {
  struct Case {
    const char* stage;
    bool collectionKept;
  } cases[] = {{"boot", false}, {"uptime", false}, {"checksum", true}};
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.stage);
    calls_.throwIn = tc.stage;
    auto [c, err] = Run();
    ASSERT_NE(err, nullptr);
    const std::string prefix = std::string("Error : boom in ") + tc.stage + ", StackTrace : ";
    EXPECT_EQ(err->Message().rfind(prefix, 0), 0u) << err->Message();
    EXPECT_EQ(c != nullptr, tc.collectionKept);
  }
}

// An uptime collector that fails by throwing from a function of its own.
class FailingUptime : public model::Uptime {
 public:
  std::pair<std::shared_ptr<rm::KelvaneCollection>, Error> Info() override {
    MeasureUptime();
    return {nullptr, nullptr};
  }
  // Kept out of line so that it stays its own stack frame and can be named first in the trace.
  __attribute__((noinline)) static void MeasureUptime() {
    throw common::exception::Failure("uptime unreadable");
  }
};

// A Failure records the stack where it was constructed, so the first line of the trace names the
// throwing function, and the collector that called it follows.
TEST_F(ProcessTest, ThrownFailureShowsTheStackWhereItWasMade) {
  Collectors collectors = Fakes();
  collectors.Uptime = std::make_shared<FailingUptime>();
  Collected out = Orchestrator(Stages(collectors), log_.get(), checksum_)->Process({});
  ASSERT_NE(out.Err, nullptr);
  const std::string text = out.Err->Message();
  const std::string prefix = "Error : uptime unreadable, StackTrace : \t\t";
  EXPECT_EQ(text.rfind(prefix, 0), 0u) << text;
  // The first frame is the function that failed, then the collector that called it.
  const size_t failed = text.find("FailingUptime::MeasureUptime");
  ASSERT_NE(failed, std::string::npos) << text;
  EXPECT_LT(failed, text.find('\n')) << text;
  EXPECT_NE(text.find("FailingUptime::Info", failed), std::string::npos) << text;
}

// The checksum file is written by what runs after delivery, never by Process:
// a state that is answered with an error (the uptime failed) or never
// reaches the agent leaves the file as it was.
TEST_F(ProcessTest, TheReportIsRecordedOnlyAfterDelivery) {
  struct Case {
    const char* name;
    bool uptimeFails;
  } cases[] = {{"uptime collected", false}, {"uptime failed", true}};
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    // No checksum file yet.
    auto store = std::make_shared<config::testing::FakeStore>();
    store->checksumReadErr = MakeError("JSONFileNotFound");
    auto clock = FixedClock();
    store->config.SendSnapshotInSeconds = 3600;
    auto detector = std::make_shared<checksum::checkSumMD5Handler>(
        store, checksum::performJSONMarshal, log_.get(), clock);
    if (tc.uptimeFails) {
      uptime_->result = nullptr;
      uptime_->err = MakeError("failed to collect uptime");
    }
    // AfterDelivery is given even beside the uptime error; the test runs it directly to see what
    // it writes.
    auto [c, err, afterDelivery] =
        Orchestrator(Stages(Fakes()), log_.get(), detector, clock)->Process({});
    EXPECT_EQ(MessageOf(err), tc.uptimeFails ? "failed to collect uptime" : "<nil>");
    ASSERT_NE(c, nullptr);
    // Process itself writes nothing to the store.
    EXPECT_TRUE(store->written.empty());
    ASSERT_TRUE(afterDelivery);
    afterDelivery();
    ASSERT_EQ(store->written.size(), 1u);
    // The single written value is the checksum of the very collection that was returned.
    EXPECT_EQ(store->written[0].Value, detector->createCheckSum(*c).first);
  }
}

// Process never commits; an AfterDelivery exists exactly when the decision carries a record, and
// running it commits that record once.
TEST_F(ProcessTest, WhatRunsAfterDelivery) {
  ::model::ChecksumConfig record;
  record.Value = "0123456789abcdef0123456789abcdef";
  record.LastSnapshotSentAt = FromUnix(kT);
  struct Case {
    const char* name;
    checksum::Decision decision;
    bool commits;
  } cases[] = {
      {"changed", {true, false, nullptr, record}, true},
      {"expired", {true, true, nullptr, record}, true},
      {"unchanged", {false, false, nullptr, std::nullopt}, false},
      {"hashing failed: nothing to record",
       {true, false, MakeError("cannot encode"), std::nullopt},
       false},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    checksum_->decision = tc.decision;
    checksum_->committed.clear();
    Run();
    EXPECT_TRUE(checksum_->committed.empty());
    EXPECT_EQ(static_cast<bool>(afterDelivery_), tc.commits);
    if (!afterDelivery_) continue;
    afterDelivery_();
    ASSERT_EQ(checksum_->committed.size(), 1u);
    EXPECT_EQ(checksum_->committed[0].Value, record.Value);
  }
}

// A failing commit is logged only when the callback runs, under the same message as a failed
// check, and after the decision's "Change detected" line. The decision's own error stays nil.
TEST_F(ProcessTest, AFailedRecordingIsLoggedWhenItHappens) {
  ::model::ChecksumConfig record;
  record.Value = "0123456789abcdef0123456789abcdef";
  checksum_->decision = {true, false, nullptr, record};
  checksum_->commitErr = MakeError("disk full");
  Run();
  const std::string failure =
      "ERROR  Unable to fetch Data Error occured while validating checksum. Reason : disk full\n";
  EXPECT_EQ(Count(failure), 0) << log_.text();
  ASSERT_TRUE(afterDelivery_);
  afterDelivery_();
  EXPECT_EQ(Count(failure), 1) << log_.text();
  // After the decision's own line, since the write now follows delivery.
  EXPECT_LT(log_.text().find("Change detected !!"), log_.text().find(failure));
  EXPECT_NE(log_.text().find("cfgErr : <nil>"), std::string::npos) << log_.text();
}

TEST(LastLoggedOnUserTest, NewestNamedEntry) {
  struct Case {
    const char* name;
    std::vector<rm::LoggedOnUser> users;
    std::string want;  // "" for none
  } cases[] = {
      {"empty list", {}, ""},
      {"only unnamed", {User("", kT), User("", kT + 5)}, ""},
      {"latest wins", {User("a", kT + 5), User("b", kT), User("c", kT + 1)}, "a"},
      {"same second: later in list wins", {User("a", kT, 900000000), User("b", kT, 100)}, "b"},
      {"unnamed newest is skipped", {User("a", kT), User("", kT + 100)}, "a"},
      {"untimed entry never hides a timed one",
       {User("a", kT),
        [] {
          rm::LoggedOnUser u;
          u.Username = "untimed";
          return u;
        }()},
       "a"},
  };
  for (const auto& tc : cases) {
    auto got = lastLoggedonUser(tc.users);
    EXPECT_EQ(got ? got->Username : "", tc.want) << tc.name;
  }
}

// Only the name, logon time and admin flag are copied in; the status is returned for the caller to
// set. With no named session the record is left untouched.
TEST(LastLoggedOnUserTest, ActiveStatusOverwritesNameTimeAndAdminOnly) {
  rm::LastLoggedOnUser last;
  last.Username = "root";
  last.LogonTime = FromUnix(kT - 86400);
  last.Status = "stale";
  rm::LoggedOnUser bob = User("bob", kT, 0, true);
  bob.Status = "Active";
  EXPECT_EQ(isLastLoggedOnUserActive({bob}, last), "Active");
  EXPECT_EQ(last.Username, "bob");
  EXPECT_EQ(last.LogonTime, FromUnix(kT));
  EXPECT_TRUE(last.IsAdmin);
  EXPECT_EQ(last.Status, "stale");  // the caller sets the status

  rm::LastLoggedOnUser untouched;
  untouched.Username = "root";
  EXPECT_EQ(isLastLoggedOnUserActive({User("", kT)}, untouched), "Inactive");
  EXPECT_EQ(isLastLoggedOnUserActive({}, untouched), "Inactive");
  EXPECT_EQ(untouched.Username, "root");
  EXPECT_FALSE(untouched.LogonTime.has_value());
}

}  // namespace
}  // namespace kvane

namespace kvane {
namespace {

// One case of the started-ahead test: what the who boot command prints and whether the boot
// collector must fall back to its last command.
struct Case {
  std::string name;
  std::string whoB;  // "" when who -b prints nothing
  bool fallbackRuns;
  std::string bootTime;
};

// Real collectors run over a fake environment wrapped in a PrefetchingEnv. Each first command must
// reach the environment exactly once, even though it was started ahead and later asked for by its
// collector. The fallback runs only when who prints nothing.
TEST(StartedAheadTest, FirstCommandsRunOnceAndFallbacksOnlyWhenNeeded) {
  const Case cases[] = {
      {"who answers", "system boot  2024-03-05 08:12", false, "2024-03-05T08:12:00Z"},
      {"who silent", "", true, "2024-03-05T08:12:44Z"},
  };
  util::testing::CapturedLog log;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The who and last lines carry local times; UTC makes their parsed times match the expected
    // values.
    setenv("TZ", "UTC", 1);
    tzset();
    std::map<std::string, std::string> answers = {
        {bootup::kLastCommand,
         "reboot   system boot  6.1.0   Tue Mar  5 08:12:44 2024   still running"},
        {lastLoggedOn::kLastCommand,
         "alice    pts/0        10.0.0.1         Tue Mar  5 09:00   still logged in"},
        {uptime::kProcCommand, "35.47 12.00"},
    };
    // Leaving who unanswered is what sends the boot collector to its fallback.
    if (!c.whoB.empty()) answers[bootup::kWhoCommand] = c.whoB;
    auto base = std::make_shared<common::env::testing::FakeEnv>();
    for (const auto& [line, output] : answers) base->commands[line] = {output, nullptr};
    auto env = std::make_shared<common::env::PrefetchingEnv>(base);
    Calls calls;
    auto users = Noting<FakeUsers>(calls, "users");
    auto check = std::make_shared<FakeChecksum>(calls);
    auto files = std::make_shared<util::testing::FakeHostFiles>();
    // The group line names alice, so the last-user collector is expected to report her as admin.
    files->files["/etc/group"] = "sudo:x:27:alice\n";
    Collectors collectors{
        .LastBootup = std::make_shared<bootup::DalImpl>(env, log.get(), bootup::KernelSource{}),
        .LastLoggedOn = std::make_shared<lastLoggedOn::DalImpl>(
            env, log.get(),
            std::make_shared<util::userUtilImpl>(
                std::make_shared<util::fileUtilImpl>(files, common::procParser::GetParser()),
                log.get())),
        .Users = users,
        .Uptime = std::make_shared<uptime::DalImpl>(env, log.get()),
    };
    auto impl = Orchestrator(Stages(collectors), log.get(), check);
    impl->StartAhead(env, FirstCommands());
    auto [collection, err, afterDelivery] = impl->Process({});
    ASSERT_EQ(err, nullptr) << MessageOf(err);
    ASSERT_NE(collection, nullptr);
    const std::vector<std::string> first = FirstCommands();
    std::multiset<std::string> want(first.begin(), first.end());
    // The fallback is the only command that may run beyond the first ones.
    if (c.fallbackRuns) want.insert(bootup::kLastCommand);
    EXPECT_EQ(std::multiset<std::string>(base->ran.begin(), base->ran.end()), want);
    ASSERT_NE(collection->StartupStatus, nullptr);
    // who gives only minutes, so its seconds are zero; the fallback's line carries seconds too.
    EXPECT_EQ(
        common::runtime::util::FormatRFC3339Nano(*collection->StartupStatus->LastBootUpTimeUTC),
        c.bootTime);
    ASSERT_NE(collection->Uptime, nullptr);
    // The uptime file's first field, 35.47, is reported as 35 whole seconds.
    EXPECT_EQ(collection->Uptime->SystemUptime, 35);
    ASSERT_NE(collection->LastLoggedOnUser, nullptr);
    EXPECT_EQ(collection->LastLoggedOnUser->Username, "alice");
    EXPECT_TRUE(collection->LastLoggedOnUser->IsAdmin);
  }
  unsetenv("TZ");
  tzset();
}

// The fixtures' list of host commands (tests/fixtures/commands.tsv), which
// the stubs, the end-to-end scripts and the benchmark read, must hold every
// command line a collector runs and no other, and mark as first the ones the
// orchestrator starts ahead, in its order.
TEST(HostCommandsTest, FixtureListMatchesTheCollectorsCommands) {
  // Each row may appear only once, its program must be the first word of its line, and its key
  // must not be empty. The set of lines must equal the collectors' command constants, and the rows
  // marked first, in file order, must equal FirstCommands.
  const std::vector<model::testing::HostCommand> rows =
      model::testing::ReadHostCommands(KELVANE_TEST_DATA "/commands.tsv");
  ASSERT_FALSE(rows.empty()) << "no rows in " KELVANE_TEST_DATA "/commands.tsv";
  const std::set<std::string> run = {
      bootup::kWhoCommand,
      bootup::kLastCommand,
      bootup::kLastCountCommand,
      lastLoggedOn::kLastCommand,
      lastLoggedOn::kLastCountCommand,
      uptime::kProcCommand,
      uptime::kUptimeCommand,
  };
  std::set<std::string> listed;
  std::vector<std::string> first;
  for (const auto& row : rows) {
    EXPECT_TRUE(listed.insert(row.line).second) << "listed twice: " << row.line;
    EXPECT_EQ(row.program, row.line.substr(0, row.line.find(' '))) << row.line;
    EXPECT_FALSE(row.key.empty()) << row.line;
    if (row.first) first.push_back(row.line);
  }
  EXPECT_EQ(listed, run);
  EXPECT_EQ(first, FirstCommands());
}

}  // namespace
}  // namespace kvane
