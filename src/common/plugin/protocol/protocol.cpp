#include "common/plugin/protocol/protocol.h"

#include "common/exception/exception.h"
#include "common/runtime/util/format.h"

namespace common::plugin::protocol {
namespace {

// Standard Base64 (RFC 4648 alphabet), the last group padded with "=", no line breaks.
std::string EncodeBase64(std::string_view in) {
  static constexpr char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  out.reserve((in.size() + 2) / 3 * 4);
  size_t i = 0;
  for (; i + 3 <= in.size(); i += 3) {
    uint32_t v = static_cast<uint32_t>(static_cast<unsigned char>(in[i])) << 16 |
                 static_cast<uint32_t>(static_cast<unsigned char>(in[i + 1])) << 8 |
                 static_cast<uint32_t>(static_cast<unsigned char>(in[i + 2]));
    out += kAlphabet[v >> 18 & 63];
    out += kAlphabet[v >> 12 & 63];
    out += kAlphabet[v >> 6 & 63];
    out += kAlphabet[v & 63];
  }
  size_t rest = in.size() - i;
  if (rest > 0) {
    uint32_t v = static_cast<uint32_t>(static_cast<unsigned char>(in[i])) << 16;
    if (rest == 2) v |= static_cast<uint32_t>(static_cast<unsigned char>(in[i + 1])) << 8;
    out += kAlphabet[v >> 18 & 63];
    out += kAlphabet[v >> 12 & 63];
    out += rest == 2 ? kAlphabet[v >> 6 & 63] : '=';
    out += '=';
  }
  return out;
}

}  // namespace

std::string Headers::GetKeyValue(const HeaderKey& key) const {
  auto it = map_.find(key);
  if (it == map_.end() || it->second.empty()) return "";
  return it->second.front();
}

std::vector<std::string> Headers::GetKeyValues(const HeaderKey& key) const {
  auto it = map_.find(key);
  if (it == map_.end()) return {};
  return it->second;
}

void Headers::SetKeyValue(const HeaderKey& key, std::string value) {
  map_[key] = std::vector<std::string>{std::move(value)};
}

void Headers::SetKeyValues(const HeaderKey& key, std::vector<std::string> values) {
  map_[key] = std::move(values);
}

void Response::SetError(ResponseStatus status, const Error& err) {
  Status = status;
  Headers.SetKeyValue(kHeaderErrorCode, exception::CodeOf(err));
  Headers.SetKeyValue(kHeaderContentType, "text/plain");
  std::string buffer = runtime::util::Sprintf("%+v", {err});
  if (Body) {
    // The old body lives in memory in this system; should a read fail anyway,
    // whatever was read is still kept.
    std::string old;
    (void)io::ReadAll(*Body, old);
    buffer += "\nContent (Base64 Encoded):\n";
    buffer += EncodeBase64(old);
  }
  Body = io::NewStringReader(std::move(buffer));
  AfterDelivery = nullptr;
}

}  // namespace common::plugin::protocol
