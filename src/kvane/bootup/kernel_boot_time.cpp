#include "kvane/bootup/kernel_boot_time.h"

#include <algorithm>
#include <cstdint>

#include "common/runtime/util/format.h"

namespace kvane::bootup {
namespace {

using common::runtime::util::Errorf;

// 9999-12-31T23:59:59Z: the last moment the collection's JSON can show.
constexpr uint64_t kLastSecond = 253402300799;
// A malformed line is quoted in the error up to this many bytes.
constexpr size_t kQuoted = 64;

std::string Quote(std::string_view line) {
  std::string text = "\"" + std::string(line.substr(0, kQuoted)) + "\"";
  if (line.size() > kQuoted) text += "...";
  return text;
}

BootTime ParseBtimeLine(std::string_view line) {
  constexpr std::string_view kPrefix = "btime ";
  std::string_view digits = line.starts_with(kPrefix) ? line.substr(kPrefix.size()) : "";
  bool ok = !digits.empty();
  uint64_t value = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') {
      ok = false;
      break;
    }
    // Saturates above the range, so no digit count can overflow it.
    if (value <= kLastSecond) value = value * 10 + static_cast<uint64_t>(c - '0');
  }
  if (!ok) return {std::nullopt, Errorf("malformed btime line %s", {Quote(line)})};
  if (value == 0 || value > kLastSecond) {
    return {std::nullopt, Errorf("btime %s out of range", {Quote(digits)})};
  }
  return {common::runtime::util::FromUnix(static_cast<int64_t>(value)), nullptr};
}

}  // namespace

BootTime ParseKernelBootTime(std::string_view stat, bool truncated) {
  while (!stat.empty()) {
    size_t end = stat.find('\n');
    if (end == std::string_view::npos && truncated) break;
    std::string_view line = stat.substr(0, end);
    stat = end == std::string_view::npos ? std::string_view() : stat.substr(end + 1);
    // The key is the line's first field; "btimex" is another key.
    std::string_view key = line.substr(0, line.find_first_of(" \t"));
    if (key == "btime") return ParseBtimeLine(line);
  }
  if (!truncated) return {std::nullopt, Errorf("no btime line")};
  return {std::nullopt,
          Errorf("no btime line in the first %d bytes", {static_cast<int64_t>(kKernelStatCap)})};
}

BootTime ReadKernelBootTime(kvane::util::HostFiles& files, const std::string& path) {
  // One byte beyond the cap tells a file of exactly the cap from a longer
  // one; the reader itself is never asked past that.
  auto [stream, openErr] = files.Open(path, static_cast<int64_t>(kKernelStatCap) + 1);
  if (openErr) return {std::nullopt, openErr};
  std::string text;
  Error readErr;
  char chunk[16384];
  while (!readErr && text.size() <= kKernelStatCap) {
    size_t want = std::min(sizeof chunk, kKernelStatCap + 1 - text.size());
    size_t got = 0;
    readErr = stream->Read(chunk, want, got);
    text.append(chunk, got);
    if (got == 0) break;
  }
  (void)stream->Close();  // everything wanted has been read
  if (readErr) return {std::nullopt, Errorf("read %s: %v", {path, readErr})};
  const bool truncated = text.size() > kKernelStatCap;
  if (truncated) text.resize(kKernelStatCap);
  auto [boot, err] = ParseKernelBootTime(text, truncated);
  if (err) return {std::nullopt, Errorf("%s: %v", {path, err})};
  return {boot, nullptr};
}

}  // namespace kvane::bootup
