// Module common::contextutil: the context a log call may carry and the
// identity record inside it. It is not the route handlers' request context
// (src/model/context.h) and holds no request data.
#pragma once

#include <optional>
#include <string>

namespace common::contextutil {

// The request identity a request context may carry.
struct contextData {
  std::string PartnerID;
  std::string UserID;
  std::string CompanyID;
  std::string SiteID;
  std::string EndpointID;
  std::string AgentID;
  std::string ClientID;
  std::string TransactionID;
  std::string RequestID;
};
using ContextData = contextData;

// The key type under which a context carries its identity record; the record
// sits under the value 0 of this type, so no other key can collide with it.
enum class correlationIDType : int { kCorrelationID = 0 };

// A request-scoped bag of values. The only value this system reads from it is
// the request identity record stored under correlationIDType 0.
class Context {
 public:
  Context() = default;
  // A context carrying data under the correlation key.
  static Context WithData(contextData data) {
    Context ctx;
    ctx.data_ = std::move(data);
    return ctx;
  }
  // The value under key, or nothing when the context holds none.
  const std::optional<contextData>& Value(correlationIDType key) const {
    static const std::optional<contextData> none;
    return key == correlationIDType::kCorrelationID ? data_ : none;
  }
  const std::optional<contextData>& data() const { return data_; }

 private:
  std::optional<contextData> data_;
};

// The identity record of ctx, or one with every field empty when ctx is
// absent or carries none.
inline contextData GetData(const Context* ctx) {
  if (ctx == nullptr) return {};
  const auto& value = ctx->Value(correlationIDType::kCorrelationID);
  return value ? *value : contextData{};
}

}  // namespace common::contextutil
