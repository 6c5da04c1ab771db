#pragma once

#include <functional>
#include <memory>
#include <string>
#include <tuple>
#include <utility>

#include "common/exception/error.h"
#include "common/runtime/logger/log.h"
#include "common/runtime/util/time.h"
#include "config/cfg_service.h"
#include "model/config.h"
#include "resourceModel/kelvane/records.h"

namespace kvane::checksum {

using common::exception::Error;
namespace rm = resourceModel::kelvane;

// (send, expired, error): send says the collection is to be reported (it
// changed, there was no usable earlier report, or the snapshot period is
// over); expired says the snapshot period is over.
using Decision = std::tuple<bool, bool, Error>;

// Change detection: decides whether a collection is worth reporting.
class Handler {
 public:
  virtual ~Handler() = default;
  // An absent collection is never reported and touches nothing.
  virtual Decision ValidateDataChanged(const rm::KelvaneCollection* collection) = 0;
};

// Turns a collection into the text that is hashed.
using MarshalFunc = std::function<std::pair<std::string, Error>(const rm::KelvaneCollection*)>;

// The compact, HTML-escaped JSON text of a collection.
std::pair<std::string, Error> performJSONMarshal(const rm::KelvaneCollection* collection);

// Hashes the boot record, the last logged-on user and the logged-on users with
// MD5 and compares the digest with the checksum file, which it rewrites (new
// digest, now) whenever it decides to report.
class checkSumMD5Handler : public Handler {
 public:
  checkSumMD5Handler(std::shared_ptr<config::CfgService> cfgService, MarshalFunc marshalFunc,
                     common::runtime::logger::Log* log,
                     std::shared_ptr<common::runtime::util::Clock> clock);

  Decision ValidateDataChanged(const rm::KelvaneCollection* collection) override;
  // Records digest as reported now: send set, expired clear, the write error.
  Decision ClearChecksumFile(const std::string& digest);

  // The digest (32 lower-case hex digits) of the members that count.
  std::pair<std::string, Error> createCheckSum(const rm::KelvaneCollection& collection);
  // Whether the period that started at the stored report is over, compared in
  // whole seconds: the due second itself is not yet expired.
  std::pair<bool, Error> snapshotExpired(const model::ChecksumConfig& stored);

 private:
  // Writes digest with the current time as the last report.
  Error recordReport(const std::string& digest);

  std::shared_ptr<config::CfgService> cfgService_;
  MarshalFunc marshalFunc_;
  common::runtime::logger::Log* log_;
  std::shared_ptr<common::runtime::util::Clock> clock_;
};

// Change detection over the process's configuration store, the process
// logger and the system clock.
std::shared_ptr<Handler> GetHandler();

}  // namespace kvane::checksum
