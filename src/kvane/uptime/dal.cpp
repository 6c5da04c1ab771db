#include "kvane/uptime/dal.h"

#include <charconv>
#include <cmath>

#include "common/env/text.h"
#include "common/pluginUtils/transaction.h"
#include "common/runtime/logger/registry.h"
#include "common/runtime/util/format.h"
#include "kvane/util/datetime.h"

namespace kvane::uptime {
namespace {

using common::runtime::util::Errorf;
namespace rm = resourceModel::kelvane;

}  // namespace

std::pair<int64_t, Error> parseUptimeFromProc(std::string_view text) {
  size_t blank = text.find(' ');
  if (blank == std::string_view::npos || text.find(' ', blank + 1) != std::string_view::npos) {
    return {-1, Errorf("invalid uptime data: %+v", {text})};
  }
  std::string_view first = text.substr(0, blank);
  double seconds = 0;
  auto [end, ec] = std::from_chars(first.data(), first.data() + first.size(), seconds);
  if (ec != std::errc() || end != first.data() + first.size()) {
    return {-1, Errorf("invalid number %s in uptime data", {first})};
  }
  // Infinities, NaN and numbers beyond 64 bits have no whole-second value.
  if (!std::isfinite(seconds) || seconds >= 9.2e18 || seconds <= -9.2e18) {
    return {-1, Errorf("uptime %s out of range", {first})};
  }
  return {static_cast<int64_t>(seconds), nullptr};
}

std::pair<int64_t, Error> parseUptimeFromUptimeCmd(std::string_view text, const Instant& now) {
  auto [civil, err] = kvane::util::ParseDateSeconds(common::env::TrimSpace(text));
  if (err) return {-1, Errorf("could not parse %s to time, error : %+v", {text, err})};
  // The command prints the boot moment on the host's local clock.
  Instant boot = common::runtime::util::FromCivilLocal(*civil);
  int64_t elapsed = now.sec - boot.sec;
  // Truncation toward zero: a fraction of a second before the boot moment
  // still counts as zero whole seconds.
  if (elapsed < 0 && now.nsec > 0) ++elapsed;
  return {elapsed, nullptr};
}

std::shared_ptr<rm::KelvaneCollection> uptimeInfo(int64_t seconds, const Instant& now) {
  auto collection = std::make_shared<rm::KelvaneCollection>();
  collection->CreateTimeUTC = common::runtime::util::InUTC(now);
  collection->CreatedBy = rm::kCreatedBy;
  collection->Name = rm::kName;
  collection->Type = rm::kTypeUptime;
  collection->Uptime = std::make_shared<rm::Uptime>();
  collection->Uptime->SystemUptime = seconds;
  return collection;
}

std::pair<int64_t, Error> DalImpl::getUptimeFromProc() {
  auto [output, err] = environment->ExecuteBash(kProcCommand);
  if (err) return {-1, err};
  auto [seconds, parseErr] = parseUptimeFromProc(output);
  // A negative count is a failure too, and the log says why.
  if (!parseErr && seconds < 0) {
    parseErr = Errorf("%s gives a negative uptime of %d s", {kProcCommand, seconds});
  }
  return {seconds, parseErr};
}

std::pair<int64_t, Error> DalImpl::getUptimeFromUptimeCmd() {
  auto [output, err] = environment->ExecuteBash(kUptimeCommand);
  if (err) return {-1, err};
  auto [seconds, parseErr] = parseUptimeFromUptimeCmd(output, clock->Now());
  // The answer names the cause, never an absent error.
  if (!parseErr && seconds < 0) {
    parseErr = Errorf("%s gives a boot time %d s in the future", {kUptimeCommand, -seconds});
  }
  return {seconds, parseErr};
}

std::pair<std::shared_ptr<rm::KelvaneCollection>, Error> DalImpl::Info() {
  auto [seconds, err] = getUptimeFromProc();
  if (err || seconds < 0) {
    log->Error(common::pluginUtils::LogTransactionID(), "Command Execution failed",
               "failed to collect uptime using proc filesystem, error : %+v. Collecting uptime "
               "using %v",
               {err, kUptimeCommand});
    auto [fallback, fallbackErr] = getUptimeFromUptimeCmd();
    if (fallbackErr || fallback < 0) {
      return {nullptr, Errorf("failed to collect uptime, error : %+v", {fallbackErr})};
    }
    seconds = fallback;
  }
  return {uptimeInfo(seconds, clock->Now()), nullptr};
}

std::shared_ptr<kvane::model::Uptime> GetDal(const ::model::KvanePluginConfig&,
                                             std::shared_ptr<common::env::Env> env) {
  return std::make_shared<DalImpl>(std::move(env), common::runtime::logger::Get());
}

}  // namespace kvane::uptime
