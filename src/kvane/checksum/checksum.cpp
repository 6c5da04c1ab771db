/*
 * Decides whether a host-state collection is worth reporting. It streams the JSON of the counted
 * members through MD5 and compares the hex digest, and the stored report time against the
 * configured snapshot period, with the checksum record. ValidateDataChanged reads the stored
 * record first, then hashes, then checks expiry. It only builds the record to store, through
 * reportOf; CommitReport is the separate step that writes that record through the configuration
 * service. The injected clock supplies both the expiry test's "now" and the record's time.
 */
#include "kvane/checksum/checksum.h"

#include <md5.h>

#include <limits>

#include "common/pluginUtils/transaction.h"
#include "common/runtime/logger/registry.h"
#include "common/runtime/util/format.h"
#include "resourceModel/kelvane/json.h"

namespace kvane::checksum {
namespace {

using common::runtime::util::Instant;

// Finishes ctx, so it cannot be updated afterwards, and writes each digest byte as two lower-case
// hex digits, high nibble first: byte 0xa3 gives "a3".
std::string Md5Hex(MD5_CTX& ctx) {
  uint8_t digest[MD5_DIGEST_LENGTH];
  MD5Final(digest, &ctx);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(size_t{2} * MD5_DIGEST_LENGTH);
  for (uint8_t b : digest) {
    out += kHex[b >> 4];
    out += kHex[b & 0xf];
  }
  return out;
}

// a + b, held at the int64 limits instead of wrapping: a period too large to
// add never runs out, a hugely negative one has always run out.
int64_t SaturatingAdd(int64_t a, int64_t b) {
  int64_t sum;
  // Overflow needs a and b of the same sign, so b's sign picks the limit: a sent time of kT with
  // period INT64_MAX clamps to the maximum.
  if (__builtin_add_overflow(a, b, &sum)) {
    return b > 0 ? std::numeric_limits<int64_t>::max() : std::numeric_limits<int64_t>::min();
  }
  return sum;
}

}  // namespace

Error performJSONMarshal(const rm::KelvaneCollection& collection, const rm::TextSink& sink) {
  return rm::StreamCountedMembers(collection, sink);
}

// log_ is a bare pointer the handler does not own, so the logger must outlive the handler.
checkSumMD5Handler::checkSumMD5Handler(std::shared_ptr<config::CfgService> cfgService,
                                       MarshalFunc marshalFunc, common::runtime::logger::Log* log,
                                       std::shared_ptr<common::runtime::util::Clock> clock)
    : cfgService_(std::move(cfgService)),
      marshalFunc_(std::move(marshalFunc)),
      log_(log),
      clock_(std::move(clock)) {}

std::pair<std::string, Error> checkSumMD5Handler::createCheckSum(
    const rm::KelvaneCollection& collection) {
  // Only the members that describe the host count: creation time, names and
  // uptime change on every request and would make every state look new.
  MD5_CTX ctx;
  MD5Init(&ctx);
  // Each piece goes straight into ctx, so the digest is that of the whole concatenated text,
  // however the marshaller splits it.
  Error err = marshalFunc_(collection, [&ctx](std::string_view piece) {
    MD5Update(&ctx, reinterpret_cast<const uint8_t*>(piece.data()), piece.size());
  });
  if (err) return {"", err};
  return {Md5Hex(ctx), nullptr};
}

std::pair<bool, Error> checkSumMD5Handler::snapshotExpired(const model::ChecksumConfig& stored) {
  // The store's read is the process's cached one: the record start-up read.
  auto [cfg, err] = cfgService_->GetKvanePluginConfig();
  if (err) {
    return {false, common::runtime::util::Errorf(
                       "Failed to deserialize kelvane plugin config with error : %v", {err})};
  }
  const int64_t sent = stored.LastSnapshotSentAt.UnixSeconds();
  const int64_t now = clock_->Now().UnixSeconds();
  // Whole seconds only: sent kT, period 3600 and now kT+3600.9 give due equal to now, so not
  // expired; at kT+3601 it is expired.
  const int64_t due = SaturatingAdd(sent, cfg.SendSnapshotInSeconds);
  return {due < now || sent > now, nullptr};
}

model::ChecksumConfig checkSumMD5Handler::reportOf(const std::string& digest) const {
  model::ChecksumConfig record;
  record.Value = digest;
  // InUTC gives the recorded time a zero offset.
  record.LastSnapshotSentAt = common::runtime::util::InUTC(clock_->Now());
  return record;
}

Error checkSumMD5Handler::CommitReport(const model::ChecksumConfig& record) {
  return cfgService_->SetChecksumConfig(record);
}

Decision checkSumMD5Handler::ClearChecksumFile(const std::string& digest) {
  return {.Send = true, .Expired = false, .Err = nullptr, .Record = reportOf(digest)};
}

Decision checkSumMD5Handler::ValidateDataChanged(const rm::KelvaneCollection* collection) {
  if (!collection) return {};

  // The record is read before hashing; a hash error returns first, with send set, no record and no
  // log of any read error.
  auto [stored, readErr] = cfgService_->GetCheckSumConfig();
  auto [digest, hashErr] = createCheckSum(*collection);
  if (hashErr) return {.Send = true, .Expired = false, .Err = hashErr, .Record = std::nullopt};

  if (readErr) {
    log_->Error(common::pluginUtils::LogTransactionID(), "Unable to Parse Data",
                "Error in GetCheckSumConfig file %v", {readErr});
    // An unreadable record skips the configuration read and the period check.
    return ClearChecksumFile(digest);
  }

  auto [expired, cfgErr] = snapshotExpired(stored);
  // A configuration error suppresses the report even when the digest changed.
  if (cfgErr) return {.Send = false, .Expired = false, .Err = cfgErr, .Record = std::nullopt};

  const bool changed = digest != stored.Value;
  if (!changed && !expired) return {};

  return {.Send = true, .Expired = expired, .Err = nullptr, .Record = reportOf(digest)};
}

std::shared_ptr<Handler> GetHandler() {
  return std::make_shared<checkSumMD5Handler>(config::NewCfgService(), performJSONMarshal,
                                              common::runtime::logger::Get(),
                                              common::runtime::util::SystemClock());
}

}  // namespace kvane::checksum
