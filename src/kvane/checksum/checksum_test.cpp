/*
 * Tests checkSumMD5Handler against a fake configuration store, a manual clock and a captured log.
 * They cover the exact hashed text, which edits move the digest, ValidateDataChanged's decision
 * table, commit, logging, the whole-second expiry boundary and two-run sequences. Each handler is
 * built fresh by Make, which copies period_ into the store's configuration, so a case sets
 * period_, the clock or store_ fields before calling it. The store counts reads and writes, and
 * the tests use those counts to show that deciding never writes.
 */
#include "kvane/checksum/checksum.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <optional>

#include "common/runtime/logger/logger.h"
#include "common/runtime/util/testing.h"
#include "config/testing.h"
#include "kvane/util/testing.h"

namespace kvane::checksum {
namespace {

using common::exception::MakeError;
using common::runtime::util::FromUnix;
using common::runtime::util::Instant;
using common::runtime::util::testing::ManualClock;

constexpr int64_t kT = 1709629964;  // 2024-03-05T09:12:44Z

// Every member is set here. The creation time, name, type and uptime are the members that later
// tests show the digest ignores; the boot time and the users are the members it counts.
rm::KelvaneCollection Sample() {
  rm::KelvaneCollection c;
  c.CreateTimeUTC = FromUnix(kT);
  c.CreatedBy = rm::kCreatedBy;
  c.Name = rm::kName;
  c.Type = rm::kTypeCollection;
  c.StartupStatus = std::make_shared<rm::StartupStatus>();
  c.StartupStatus->LastBootUpTimeUTC = FromUnix(kT - 7200);
  c.LastLoggedOnUser = std::make_shared<rm::LastLoggedOnUser>();
  c.LastLoggedOnUser->Username = "alice";
  c.LastLoggedOnUser->LogonTime = FromUnix(kT - 600);
  c.LastLoggedOnUser->Status = "Active";
  for (const char* name : {"alice", "bob"}) {
    rm::LoggedOnUser& u = c.LoggedOnUsers.emplace_back();
    u.Username = name;
    u.Status = "Active";
    u.LogonTime = FromUnix(kT - 600);
  }
  c.Uptime = std::make_shared<rm::Uptime>();
  c.Uptime->SystemUptime = 7200;
  return c;
}

class ChecksumTest : public ::testing::Test {
 protected:
  // The period is copied into the store only here, so changing period_ after Make does not reach a
  // handler already made.
  std::unique_ptr<checkSumMD5Handler> Make(MarshalFunc marshal = performJSONMarshal) {
    store_->config.SendSnapshotInSeconds = period_;
    return std::make_unique<checkSumMD5Handler>(store_, std::move(marshal), log_.get(), clock_);
  }

  // Hashes with a fresh handler and the default marshaller, failing the test on any error.
  std::string Digest(const rm::KelvaneCollection& c) {
    auto [d, err] = Make()->createCheckSum(c);
    EXPECT_EQ(err, nullptr);
    return d;
  }

  // Replaced per case in DecisionTable; Make always takes whichever store is current.
  std::shared_ptr<config::testing::FakeStore> store_ =
      std::make_shared<config::testing::FakeStore>();
  int64_t period_ = 3600;  // the snapshot period the store's configuration holds
  // Starts at kT; tests move it with Set, and every record the handler builds takes its time.
  std::shared_ptr<ManualClock> clock_ = std::make_shared<ManualClock>(FromUnix(kT));
  kvane::util::testing::CapturedLog log_;
};

TEST_F(ChecksumTest, DigestIsMd5OfTheCompactTextOfTheCountedMembers) {
  // MD5("{}"): a collection with none of the counted members.
  rm::KelvaneCollection onlyUntracked;
  onlyUntracked.Name = "kelvane";
  onlyUntracked.Uptime = std::make_shared<rm::Uptime>();
  EXPECT_EQ(Digest(onlyUntracked), "99914b932bd37a50b983c5e7c90ae93b");

  std::string hashedText;
  // Wraps the real marshaller, appending each piece to hashedText before passing it on to the
  // digest's sink, so the text checked below is exactly what was hashed.
  auto capture = [&](const rm::KelvaneCollection& c, const rm::TextSink& sink) {
    return performJSONMarshal(c, [&](std::string_view piece) {
      hashedText += piece;
      sink(piece);
    });
  };
  rm::KelvaneCollection c = Sample();
  c.LoggedOnUsers[0].Client = "<&>";
  // The digest stored checksum files hold for this state: hashing in pieces
  // must not change it.
  EXPECT_EQ(Make(capture)->createCheckSum(c).first, "b94af1c60524de71e81af8dbe7ced635");
  // The JSON is compact, with members in a fixed order and times in UTC with a Z suffix. isAdmin
  // is written even when false, bob has no client member, and the creation time, name, type and
  // uptime are absent.
  EXPECT_EQ(
      hashedText,
      R"({"startupStatus":{"lastBootUpTimeUTC":"2024-03-05T07:12:44Z"},)"
      R"("lastLoggedOnUser":{"username":"alice","logonTime":"2024-03-05T09:02:44Z","status":"Active","isAdmin":false},)"
      R"("loggedOnUsers":[{"username":"alice","status":"Active","client":"\u003c\u0026\u003e","isAdmin":false,"logonTime":"2024-03-05T09:02:44Z"},)"
      R"({"username":"bob","status":"Active","isAdmin":false,"logonTime":"2024-03-05T09:02:44Z"}]})");
}

TEST_F(ChecksumTest, WhatChangesTheDigest) {
  const std::string base = Digest(Sample());
  struct Case {
    const char* name;
    std::function<void(rm::KelvaneCollection&)> edit;
    bool changes;
  } cases[] = {
      {"longer uptime", [](auto& c) { c.Uptime->SystemUptime += 5; }, false},
      {"later creation time", [](auto& c) { c.CreateTimeUTC = FromUnix(kT + 60); }, false},
      {"no uptime", [](auto& c) { c.Uptime.reset(); }, false},
      {"new logged-on user", [](auto& c) { c.LoggedOnUsers.emplace_back().Username = "carol"; },
       true},
      {"other boot time", [](auto& c) { c.StartupStatus->LastBootUpTimeUTC = FromUnix(kT - 1); },
       true},
      {"last user became inactive", [](auto& c) { c.LastLoggedOnUser->Status = "Inactive"; }, true},
      {"users reordered", [](auto& c) { std::swap(c.LoggedOnUsers[0], c.LoggedOnUsers[1]); }, true},
      {"admin flag", [](auto& c) { c.LoggedOnUsers[1].IsAdmin = true; }, true},
  };
  // Each case edits a fresh copy of Sample. Edits to ignored members must keep the base digest,
  // while swapping the same two users changes it because the array is hashed in order.
  for (const auto& tc : cases) {
    rm::KelvaneCollection c = Sample();
    tc.edit(c);
    EXPECT_EQ(Digest(c) != base, tc.changes) << tc.name;
  }
}

TEST_F(ChecksumTest, DecisionTable) {
  const rm::KelvaneCollection sample = Sample();
  const std::string digest = Digest(sample);
  // Ten seconds before kT: inside the default 3600-second period. With period 5 the due second is
  // kT-5, before now, so the period is over.
  const Instant lastSent = FromUnix(kT - 10);
  const Error writeErr = MakeError("disk full");
  // Deciding never writes: a store that cannot be written changes nothing
  // here. "recorded" says that the decision carries the new record.
  struct Case {
    const char* name;
    bool absent = false;
    bool hashFails = false;
    Error readErr = nullptr, cfgErr = nullptr, writeErr = nullptr;
    std::string stored = "";
    int64_t period = 3600;
    std::optional<Instant> sentAt = std::nullopt;  // lastSent when none
    bool send, expired;
    std::string err = "";  // expected error text, "" for none
    bool recorded;
  } cases[] = {
      {.name = "collection absent",
       .absent = true,
       .stored = "old",
       .send = false,
       .expired = false,
       .recorded = false},
      {.name = "hashing fails",
       .hashFails = true,
       .stored = "old",
       .send = true,
       .expired = false,
       .err = "cannot encode",
       .recorded = false},
      {.name = "checksum file unreadable",
       .readErr = MakeError("JSONFileNotFound"),
       .stored = digest,
       .send = true,
       .expired = false,
       .recorded = true},
      {.name = "checksum file unreadable, store not writable",
       .readErr = MakeError("JSONFileNotFound"),
       .writeErr = writeErr,
       .stored = digest,
       .send = true,
       .expired = false,
       .recorded = true},
      {.name = "configuration unreadable",
       .cfgErr = MakeError("ErrKelvanePluginConfig"),
       .stored = "old",
       .send = false,
       .expired = false,
       .err = "Failed to deserialize kelvane plugin config with error : ErrKelvanePluginConfig",
       .recorded = false},
      {.name = "unchanged within period",
       .stored = digest,
       .send = false,
       .expired = false,
       .recorded = false},
      {.name = "changed within period",
       .stored = "old",
       .send = true,
       .expired = false,
       .recorded = true},
      {.name = "changed, store not writable",
       .writeErr = writeErr,
       .stored = "old",
       .send = true,
       .expired = false,
       .recorded = true},
      {.name = "unchanged, period over",
       .stored = digest,
       .period = 5,
       .send = true,
       .expired = true,
       .recorded = true},
      {.name = "changed, period over",
       .stored = "old",
       .period = 5,
       .send = true,
       .expired = true,
       .recorded = true},
      {.name = "period over, store not writable",
       .writeErr = writeErr,
       .stored = digest,
       .period = 5,
       .send = true,
       .expired = true,
       .recorded = true},
      {.name = "unchanged, report stored a second in the future",
       .stored = digest,
       .sentAt = FromUnix(kT + 1),
       .send = true,
       .expired = true,
       .recorded = true},
      {.name = "unchanged, report stored a day in the future, period 0",
       .stored = digest,
       .period = 0,
       .sentAt = FromUnix(kT + 86400),
       .send = true,
       .expired = true,
       .recorded = true},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    // A fresh store per case, so the read and write counters start at zero; stored and sentAt go
    // straight into its record.
    store_ = std::make_shared<config::testing::FakeStore>();
    store_->checksum.Value = tc.stored;
    store_->checksum.LastSnapshotSentAt = tc.sentAt.value_or(lastSent);
    store_->checksumReadErr = tc.readErr;
    store_->configErr = tc.cfgErr;
    store_->checksumWriteErr = tc.writeErr;
    period_ = tc.period;
    // The failing marshaller makes createCheckSum return its error. ValidateDataChanged passes
    // that error on with send set and no record.
    auto h = tc.hashFails ? Make([](const rm::KelvaneCollection&, const rm::TextSink&) -> Error {
      return MakeError("cannot encode");
    })
                          : Make();
    auto [send, expired, err, record] = h->ValidateDataChanged(tc.absent ? nullptr : &sample);
    EXPECT_EQ(send, tc.send);
    EXPECT_EQ(expired, tc.expired);
    // A case with no expected error compares against the text "<nil>".
    EXPECT_EQ(common::exception::MessageOf(err), tc.err.empty() ? "<nil>" : tc.err);
    EXPECT_EQ(record.has_value(), tc.recorded);
    if (record) {
      EXPECT_EQ(record->Value, digest);
      // The record holds the digest and the clock's time even where the store cannot be written,
      // since writing belongs to CommitReport alone.
      EXPECT_EQ(record->LastSnapshotSentAt, clock_->Now());
      EXPECT_EQ(record->LastSnapshotSentAt.offset, 0);
    }
    EXPECT_EQ(store_->checksumWrites, 0);
    EXPECT_EQ(store_->checksum.Value, tc.stored);
    // An absent collection returns before the checksum record is read.
    if (tc.absent) {
      EXPECT_EQ(store_->checksumReads, 0);
    }
  }
}

TEST_F(ChecksumTest, CommitStoresTheRecordOrReturnsTheWriteError) {
  model::ChecksumConfig record;
  record.Value = "0123456789abcdef0123456789abcdef";
  record.LastSnapshotSentAt = FromUnix(kT);
  EXPECT_EQ(Make()->CommitReport(record), nullptr);
  EXPECT_EQ(store_->checksumWrites, 1);
  EXPECT_EQ(store_->checksum.Value, record.Value);
  EXPECT_EQ(store_->checksum.LastSnapshotSentAt, record.LastSnapshotSentAt);

  // After one successful commit, a failing write returns the store's error text and leaves the
  // earlier value in the store.
  store_->checksumWriteErr = MakeError("disk full");
  record.Value = "ffffffffffffffffffffffffffffffff";
  EXPECT_EQ(common::exception::MessageOf(Make()->CommitReport(record)), "disk full");
  EXPECT_EQ(store_->checksum.Value, "0123456789abcdef0123456789abcdef");
}

TEST_F(ChecksumTest, UnreadableChecksumFileIsLogged) {
  store_->checksumReadErr = MakeError("JSONFileNotFound");
  rm::KelvaneCollection c = Sample();
  Make()->ValidateDataChanged(&c);
  // The log title and the formatted message appear together in the captured text, separated by one
  // space.
  EXPECT_NE(
      log_.text().find("Unable to Parse Data Error in GetCheckSumConfig file JSONFileNotFound"),
      std::string::npos)
      << log_.text();

  log_.clear();
  store_->checksumReadErr = nullptr;
  Make()->ValidateDataChanged(&c);
  // A readable record produces no log line at all.
  EXPECT_EQ(log_.text(), "");
}

TEST_F(ChecksumTest, EmptyStoredRecordCountsAsExpiredAndChanged) {
  // The default record has no time, which counts as expired as in the boundary test's "record
  // without a time". Its empty value does not match the digest, so the decision reports with
  // expired set.
  store_->checksum = model::ChecksumConfig{};  // what "{}" reads as
  rm::KelvaneCollection c = Sample();
  auto [send, expired, err, record] = Make()->ValidateDataChanged(&c);
  EXPECT_TRUE(send);
  EXPECT_TRUE(expired);
  EXPECT_EQ(err, nullptr);
  EXPECT_TRUE(record.has_value());
}

TEST_F(ChecksumTest, SnapshotBoundaryIsTheWholeDueSecond) {
  struct Case {
    const char* name;
    Instant lastSent;
    int64_t period;
    Instant now;
    bool expired;
  } cases[] = {
      {"one second before due", FromUnix(kT), 3600, FromUnix(kT + 3599), false},
      {"at the due second", FromUnix(kT), 3600, FromUnix(kT + 3600, 999999999), false},
      {"a second after due", FromUnix(kT), 3600, FromUnix(kT + 3601), true},
      {"fractions are dropped", FromUnix(kT, 900000000), 3600, FromUnix(kT + 3600, 100000000),
       false},
      {"period 0, same second", FromUnix(kT, 100), 0, FromUnix(kT, 900000000), false},
      {"period 0, next second", FromUnix(kT, 900000000), 0, FromUnix(kT + 1), true},
      {"negative period", FromUnix(kT), -10, FromUnix(kT), true},
      {"huge period never runs out", FromUnix(kT), INT64_MAX, FromUnix(kT + 100000), false},
      {"record without a time", common::runtime::util::ZeroInstant(), 3600, FromUnix(kT), true},
      {"report a second in the future", FromUnix(kT + 1), 3600, FromUnix(kT), true},
      {"report years in the future", FromUnix(kT + 400000000), 3600, FromUnix(kT), true},
      {"report later in the same second", FromUnix(kT, 900000000), 3600, FromUnix(kT, 100), false},
  };
  // Cases follow snapshotExpired in whole seconds. For "report later in the same second", kT.9 and
  // kT plus 100 nanoseconds both truncate to kT, so sent > now is false and the record is not
  // expired.
  for (const auto& tc : cases) {
    period_ = tc.period;
    clock_->Set(tc.now);
    model::ChecksumConfig stored;
    stored.LastSnapshotSentAt = tc.lastSent;
    // Make runs per case, so each handler's store holds that case's period.
    auto [expired, err] = Make()->snapshotExpired(stored);
    EXPECT_EQ(err, nullptr) << tc.name;
    EXPECT_EQ(expired, tc.expired) << tc.name;
  }
}

TEST_F(ChecksumTest, TwoRunsWithTheSameStateWithinThePeriod) {
  rm::KelvaneCollection c = Sample();
  store_->checksumReadErr = MakeError("JSONFileNotFound");  // first run: no file yet
  auto first = Make()->ValidateDataChanged(&c);
  EXPECT_TRUE(first.Send);
  EXPECT_FALSE(first.Expired);
  EXPECT_EQ(first.Err, nullptr);
  ASSERT_TRUE(first.Record.has_value());
  // The first report is delivered, and only then recorded.
  ASSERT_EQ(Make()->CommitReport(*first.Record), nullptr);
  store_->checksumReadErr = nullptr;
  const model::ChecksumConfig afterFirst = store_->checksum;

  // One second later, with a new creation time and a longer uptime, both ignored by the digest.
  // kT+1 is within the period that started at kT, so nothing is sent and the commit stays the only
  // write.
  clock_->Set(FromUnix(kT + 1));
  c.CreateTimeUTC = clock_->Now();
  c.Uptime->SystemUptime += 1;
  auto second = Make()->ValidateDataChanged(&c);
  EXPECT_FALSE(second.Send);
  EXPECT_FALSE(second.Expired);
  EXPECT_EQ(second.Err, nullptr);
  EXPECT_FALSE(second.Record.has_value());
  EXPECT_EQ(store_->checksumWrites, 1);
  EXPECT_EQ(store_->checksum.LastSnapshotSentAt, afterFirst.LastSnapshotSentAt);
}

TEST_F(ChecksumTest, AReportThatWasNotDeliveredIsMadeAgain) {
  rm::KelvaneCollection c = Sample();
  store_->checksum.Value = "old";
  store_->checksum.LastSnapshotSentAt = FromUnix(kT - 10);
  auto first = Make()->ValidateDataChanged(&c);
  ASSERT_TRUE(first.Send);
  ASSERT_TRUE(first.Record.has_value());
  // Never committed: the response did not reach the agent.
  clock_->Set(FromUnix(kT + 1));
  // Without a commit the store still holds "old", so this run sees the same change and reports
  // again. kT-10 plus 3600 is still after kT+1, so the period is not over.
  auto second = Make()->ValidateDataChanged(&c);
  EXPECT_TRUE(second.Send);
  EXPECT_FALSE(second.Expired);
  ASSERT_TRUE(second.Record.has_value());
  EXPECT_EQ(second.Record->Value, first.Record->Value);
  EXPECT_EQ(store_->checksumWrites, 0);
}

}  // namespace
}  // namespace kvane::checksum
