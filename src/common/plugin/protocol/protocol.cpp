#include "common/plugin/protocol/protocol.h"

#include "common/exception/exception.h"
#include "common/runtime/util/format.h"
#include "common/runtime/util/text.h"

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

using runtime::util::Excerpt;
using runtime::util::kExcerptBytes;

bool TooLong(const Error& err) {
  if (!err) return false;
  if (const auto* coded = dynamic_cast<const exception::Exception*>(err.get())) {
    return coded->GetErrorCode().size() > kExcerptBytes || TooLong(coded->GetInnerError());
  }
  std::string form;
  err->FormatTo(form, 'v', true);
  return err->Message().size() > kExcerptBytes || form.size() > kExcerptBytes;
}

class boundedPlain : public exception::ErrorBase {
 public:
  explicit boundedPlain(Error original) : original_(std::move(original)) {}
  std::string Message() const override { return Excerpt(original_->Message()); }
  void FormatTo(std::string& out, char verb, bool plus) const override {
    std::string whole;
    original_->FormatTo(whole, verb, plus);
    out += Excerpt(whole);
  }

 private:
  Error original_;
};

// The layout of a coded error's detailed form is its code line, its frames
// and its cause's form with a line end; the frames are kept, the rest is cut.
class boundedCoded : public exception::Exception {
 public:
  boundedCoded(Error original, const exception::Exception* coded)
      : original_(std::move(original)),
        coded_(coded),
        inner_(BoundedError(coded->GetInnerError())) {}

  std::string Message() const override { return GetErrorCode(); }
  std::string GetErrorCode() const override { return Excerpt(coded_->GetErrorCode()); }
  Error GetInnerError() const override { return inner_; }
  const std::map<std::string, std::string>* GetData() const override { return coded_->GetData(); }

  void FormatTo(std::string& out, char verb, bool plus) const override {
    std::string whole;
    coded_->FormatTo(whole, verb, plus);
    const std::string code = coded_->GetErrorCode();
    std::string_view rest = whole;
    const Error original_inner = coded_->GetInnerError();
    std::string inner_text;
    if (original_inner) original_inner->FormatTo(inner_text, 'v', plus);
    const size_t tail = original_inner ? inner_text.size() + 1 : 0;
    const bool shaped =
        rest.size() > code.size() && rest.starts_with(code) && rest[code.size()] == '\n';
    if (shaped) rest.remove_prefix(code.size() + 1);
    if (!shaped || verb == 's' || rest.size() < tail ||
        (original_inner && rest.substr(rest.size() - tail, inner_text.size()) != inner_text)) {
      // Not the layout above (or the code line alone): cut as one text.
      out += Excerpt(whole);
      return;
    }
    out += GetErrorCode();
    out += '\n';
    out.append(rest.substr(0, rest.size() - tail));
    if (inner_) {
      inner_->FormatTo(out, 'v', plus);
      out += '\n';
    }
  }

 private:
  Error original_;  // keeps coded_ alive
  const exception::Exception* coded_;
  Error inner_;
};

}  // namespace

Error BoundedError(const Error& err) {
  if (!TooLong(err)) return err;
  if (const auto* coded = dynamic_cast<const exception::Exception*>(err.get())) {
    return std::make_shared<boundedCoded>(err, coded);
  }
  return std::make_shared<boundedPlain>(err);
}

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

void Response::SetError(ResponseStatus status, const Error& original) {
  const Error err = BoundedError(original);
  Status = status;
  Headers.SetKeyValue(kHeaderErrorCode, exception::CodeOf(err));
  Headers.SetKeyValue(kHeaderContentType, "text/plain");
  // The body is text/plain and quotes text from outside (a request body, a
  // path): bytes that are not printable ASCII go out as \xNN, as in headers.
  std::string buffer;
  runtime::util::AppendEscapedLines(buffer, runtime::util::Sprintf("%+v", {err}));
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
  Committed = false;
}

}  // namespace common::plugin::protocol
