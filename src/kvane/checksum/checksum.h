// Module kvane::checksum: change detection. It hashes the members of a
// collection that count, compares the digest with the checksum file and the
// snapshot period, and decides between 200 and 204; deciding writes nothing,
// the record is stored by CommitReport once the answer is delivered.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "common/exception/error.h"
#include "common/runtime/logger/log.h"
#include "common/runtime/util/time.h"
#include "config/cfg_service.h"
#include "model/config.h"
#include "resourceModel/kelvane/json.h"
#include "resourceModel/kelvane/records.h"

namespace kvane::checksum {

using common::exception::Error;
namespace rm = resourceModel::kelvane;

// What change detection decides about one collection.
struct Decision {
  // The collection is to be reported: it changed, there was no usable
  // earlier report, or the snapshot period is over.
  bool Send = false;
  // The snapshot period is over.
  bool Expired = false;
  Error Err;
  // The checksum record that marks the collection as reported (its digest,
  // now). Deciding writes nothing: the caller stores it with CommitReport
  // once the collection has reached the agent, so a report that never
  // arrives is made again by the next run. None when the stored record is
  // to stay as it is.
  std::optional<model::ChecksumConfig> Record;
};

// Change detection: decides whether a collection is worth reporting.
class Handler {
 public:
  virtual ~Handler() = default;
  // An absent collection is never reported and touches nothing.
  virtual Decision ValidateDataChanged(const rm::KelvaneCollection* collection) = 0;
  // Stores a Record that ValidateDataChanged gave, as the last report.
  [[nodiscard]] virtual Error CommitReport(const model::ChecksumConfig& record) = 0;
};

// Writes the text that is hashed for a collection, in pieces, to a sink.
using MarshalFunc = std::function<Error(const rm::KelvaneCollection&, const rm::TextSink&)>;

// The compact, HTML-escaped JSON text of a collection that holds only the
// members that count (rm::StreamCountedMembers): fed to the digest piece by
// piece, so hashing costs no copy of the collection or of its text.
[[nodiscard]] Error performJSONMarshal(const rm::KelvaneCollection& collection,
                                       const rm::TextSink& sink);

// Hashes the boot record, the last logged-on user and the logged-on users with
// MD5 and compares the digest with the checksum file. Whenever it decides to
// report, it gives the new record (new digest, now) for CommitReport.
class checkSumMD5Handler : public Handler {
 public:
  checkSumMD5Handler(std::shared_ptr<config::CfgService> cfgService, MarshalFunc marshalFunc,
                     common::runtime::logger::Log* log,
                     std::shared_ptr<common::runtime::util::Clock> clock);

  Decision ValidateDataChanged(const rm::KelvaneCollection* collection) override;
  [[nodiscard]] Error CommitReport(const model::ChecksumConfig& record) override;
  // The decision when there is no usable stored record: send set, expired
  // clear, and digest as the record to store.
  Decision ClearChecksumFile(const std::string& digest);

  // The digest (32 lower-case hex digits) of the members that count.
  [[nodiscard]] std::pair<std::string, Error> createCheckSum(
      const rm::KelvaneCollection& collection);
  // Whether the period that started at the stored report is over, compared in
  // whole seconds: the due second itself is not yet expired. A report stored
  // as made later than now (the clock was set back) counts as expired, or
  // nothing would be sent until the clock caught up with it. The period is
  // the configuration's, from the store's cached read.
  [[nodiscard]] std::pair<bool, Error> snapshotExpired(const model::ChecksumConfig& stored);

 private:
  // digest with the current time, as the record of a report.
  model::ChecksumConfig reportOf(const std::string& digest) const;

  std::shared_ptr<config::CfgService> cfgService_;
  MarshalFunc marshalFunc_;
  common::runtime::logger::Log* log_;
  std::shared_ptr<common::runtime::util::Clock> clock_;
};

// Change detection over the process's configuration store (the checksum file,
// and the snapshot period of the configuration read at start-up), the process
// logger and the system clock.
std::shared_ptr<Handler> GetHandler();

}  // namespace kvane::checksum
