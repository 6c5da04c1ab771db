/*
 * Works out when the host last started from up to three sources in turn: the output of
 * kWhoCommand, then the reboot history, then the btime line of the kernel statistics file, but
 * only when kernel.enabled is set. Commands go through execute, which logs each output at debug
 * level. Free parse functions read the local wall-clock text as a UTC Instant. Info passes every
 * candidate through dropFutureBoot, so a time too far ahead of clock counts as none and the next
 * source is asked.
 */
#include "kvane/bootup/dal.h"

#include <re2/re2.h>

#include <tuple>

#include "common/env/text.h"
#include "common/pluginUtils/transaction.h"
#include "common/runtime/logger/registry.h"
#include "common/runtime/util/format.h"
#include "kvane/util/datetime.h"
#include "kvane/util/history.h"
#include "kvane/util/host_paths.h"

namespace kvane::bootup {
namespace {

using common::env::TrimSpace;
using common::runtime::util::Errorf;
using common::runtime::util::FromCivilLocal;
using common::runtime::util::InUTC;

// The boot record as the debug log shows it.
std::string Describe(const std::optional<Instant>& t) {
  return t ? common::runtime::util::FormatRFC3339Nano(*t) : std::string("<nil>");
}

}  // namespace

// Trims the output, drops an optional leading "system boot", and requires the rest to be a date
// with minutes. In a zone one hour east, "system boot  2024-03-05 08:12" gives 07:12Z. Blank
// output yields neither time nor error, so Info moves on without reporting anything.
BootTime ParseWhoBootTime(std::string_view output) {
  std::string_view text = TrimSpace(output);
  if (text.empty()) return {std::nullopt, nullptr};
  constexpr std::string_view kPrefix = "system boot";
  if (text.starts_with(kPrefix)) text = TrimSpace(text.substr(kPrefix.size()));
  auto [civil, err] = kvane::util::ParseDateMinutes(text);
  if (err) return {std::nullopt, err};
  return {InUTC(FromCivilLocal(*civil)), nullptr};
}

BootTime ParseLastBootTime(std::string_view output) {
  if (TrimSpace(output).empty()) return {std::nullopt, nullptr};
  static const RE2 pattern(kANSICDatePattern);
  bool history = false;
  std::string_view rest = output;
  while (!rest.empty()) {
    size_t end = rest.find('\n');
    std::string_view line = rest.substr(0, end);
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
    // Lines about the history file carry a date of their own, which must not be taken as the boot.
    if (kvane::util::IsHistoryClosingLine(line)) continue;
    if (TrimSpace(line).empty()) continue;
    // Any other non-blank line marks the history as holding entries, so a result with no date is
    // later reported as an error rather than as none.
    history = true;
    // The pattern spans no line end, so the first line holding a match holds
    // the leftmost match of the whole output.
    // StringPiece is spelled out: newer re2 takes its own string view type,
    // which std::string_view does not convert to.
    re2::StringPiece match;
    if (!pattern.Match(re2::StringPiece(line.data(), line.size()), 0, line.size(), RE2::UNANCHORED,
                       &match, 1)) {
      continue;
    }
    // The first matched text decides. If ParseANSIC rejects it, as with "Foo Bar  5 08:12:44
    // 2024", that error is returned and later lines are not tried.
    auto [civil, err] = kvane::util::ParseANSIC(std::string_view(match.data(), match.size()));
    if (err) return {std::nullopt, err};
    return {InUTC(FromCivilLocal(*civil)), nullptr};
  }
  // Only the closing line: the history holds no reboot, which is no failure.
  if (!history) return {std::nullopt, nullptr};
  return {std::nullopt, Errorf("unable to locate date with ANSIC date format : %s in result : %s",
                               {kANSICDatePattern, output})};
}

std::pair<std::string, Error> DalImpl::execute(const char* command) {
  auto [output, err] = environment->ExecuteBash(command);
  log->Debug(common::pluginUtils::LogTransactionID(),
             "Execution of command : %s, output %s and err : %+v", {command, output, err});
  return {output, err};
}

std::pair<std::string, Error> DalImpl::retrieveWhoBootTime() { return execute(kWhoCommand); }

std::pair<std::string, Error> DalImpl::retrieveLastBootTime() {
  auto result = execute(kLastCommand);
  // Only a refused count option triggers the second form, and only once. Its result, error
  // included, replaces the first one.
  if (kvane::util::RejectsCountOption(result.second)) result = execute(kLastCountCommand);
  return result;
}

BootTime DalImpl::getWhoBootTime() {
  auto [output, err] = retrieveWhoBootTime();
  if (err) return {std::nullopt, err};
  return ParseWhoBootTime(output);
}

BootTime DalImpl::getLastBootTime() {
  auto [output, err] = retrieveLastBootTime();
  if (err) return {std::nullopt, err};
  return ParseLastBootTime(output);
}

BootTime DalImpl::getKernelBootTime() {
  BootTime boot = ReadKernelBootTime(*kernel.files, kernel.statPath);
  log->Debug(common::pluginUtils::LogTransactionID(),
             "sys boot time extracted from %s as %+v and err : %+v",
             {kernel.statPath, Describe(boot.first), boot.second});
  return boot;
}

std::pair<std::shared_ptr<resourceModel::kelvane::StartupStatus>, Error> DalImpl::Info() {
  auto [boot, err] = getWhoBootTime();
  log->Debug(common::pluginUtils::LogTransactionID(),
             "sys boot time extracted from %s command as %+v", {kWhoCommand, Describe(boot)});
  // This runs before the fallback test, so a future who time is treated like a missing one. The
  // who error is overwritten once the history is asked.
  dropFutureBoot(boot, kWhoCommand);
  if (err || !boot) {
    std::tie(boot, err) = getLastBootTime();
    dropFutureBoot(boot, kLastCommand);
    if ((err || !boot) && kernel.enabled) {
      std::tie(boot, err) = getKernelBootTime();
      dropFutureBoot(boot, kernel.statPath);
    }
    // If every source is empty without an error, Info returns neither a status nor an error.
    if (err || !boot) return {nullptr, err};
  }
  auto status = std::make_shared<resourceModel::kelvane::StartupStatus>();
  status->LastBootUpTimeUTC = boot;
  return {status, nullptr};
}

// Only seconds are shifted, so nanoseconds still count. With boot 09:13:00 and now 09:12:00, the
// bound is 09:13:00, which is not before boot, so the time is kept. With now 09:11:59.999999999,
// the bound is 09:12:59.999999999, which is before boot, so the time is dropped.
void DalImpl::dropFutureBoot(std::optional<Instant>& boot, const std::string& source) {
  if (!boot) return;
  const Instant now = clock->Now();
  Instant latest = now;
  latest.sec += kBootTimeSlackSeconds;
  if (!(latest < *boot)) return;
  log->Warn(common::pluginUtils::LogTransactionID(),
            "boot time %s from %s lies %d s ahead of the clock (%s); not taken as the boot time",
            {Describe(boot), source, boot->sec - now.sec, Describe(now)});
  boot.reset();
}

KernelSource ConfiguredKernelSource(const ::model::KvanePluginConfig& cfg) {
  return KernelSource{cfg.BootTimeFromKernel,
                      kvane::util::KernelStatPath(kvane::util::ProcessHostPaths())};
}

std::shared_ptr<kvane::model::LastBootDal> GetDal(const ::model::KvanePluginConfig& cfg,
                                                  std::shared_ptr<common::env::Env> env) {
  return std::make_shared<DalImpl>(std::move(env), common::runtime::logger::Get(),
                                   ConfiguredKernelSource(cfg));
}

}  // namespace kvane::bootup
