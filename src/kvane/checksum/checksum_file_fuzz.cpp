// The checksum file's text through the record decoder and change detection.
// A record that decodes must be written and read back unchanged, and change
// detection must rewrite the file exactly when it decides to report, whatever
// digest and date the file holds and whatever the snapshot period.

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "common/io/stream.h"
#include "common/json/serializer.h"
#include "common/runtime/logger/logger.h"
#include "common/runtime/logger/testing.h"
#include "common/runtime/util/testing.h"
#include "config/cfg_fields.h"
#include "config/testing.h"
#include "kvane/checksum/checksum.h"

namespace {

using common::exception::Error;

[[noreturn]] void Violation(const char* what) {
  std::fprintf(stderr, "checksum file: %s\n", what);
  std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  // The period comes from the configuration; the extremes matter most.
  static constexpr int64_t kPeriods[] = {3600, 0, -1, std::numeric_limits<int64_t>::max(),
                                         std::numeric_limits<int64_t>::min()};
  const int64_t period = kPeriods[size % 5];

  // The store's checksum file holds the fuzz input.
  static const auto reader = common::json::FactoryJSONImpl().GetDeserializerJSON();
  model::ChecksumConfig record;
  const Error readErr = reader->ReadString(&record, text);
  auto store = std::make_shared<config::testing::FakeStore>();
  store->checksum = record;
  store->checksumReadErr = readErr;
  store->config.SendSnapshotInSeconds = period;
  if (!readErr) {
    static const auto writer = common::json::FactoryJSONImpl().GetSerializerJSON();
    auto [written, werr] = writer->WriteByteStream(record);
    if (!werr) {
      model::ChecksumConfig again;
      if (reader->ReadString(&again, written)) Violation("the written record could not be read");
      if (again.Value != record.Value || !(again.LastSnapshotSentAt == record.LastSnapshotSentAt)) {
        Violation("the record read back differs");
      }
    }
  }

  kvane::checksum::checkSumMD5Handler handler(
      store, kvane::checksum::performJSONMarshal, common::runtime::logger::testing::DiscardLogger(),
      std::make_shared<common::runtime::util::testing::ManualClock>(
          common::runtime::util::FromUnix(1709629964, 5)));
  resourceModel::kelvane::KelvaneCollection collection;
  collection.StartupStatus = std::make_shared<resourceModel::kelvane::StartupStatus>();
  collection.StartupStatus->LastBootUpTimeUTC = common::runtime::util::FromUnix(1709626364);
  auto decision = handler.ValidateDataChanged(&collection);
  if (store->checksumWrites != 0) Violation("deciding wrote the file");
  if (decision.Send != decision.Record.has_value()) {
    Violation("a report came without its record, or a record without a report");
  }
  if (decision.Expired && !decision.Send) Violation("an expired snapshot was not reported");
  if (readErr && !decision.Send) Violation("an unreadable checksum file did not lead to a report");
  if (decision.Record && (handler.CommitReport(*decision.Record) || store->checksumWrites != 1)) {
    Violation("the record was not written once on commit");
  }
  return 0;
}
