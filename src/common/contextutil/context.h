#pragma once

#include <optional>
#include <string>

namespace common::contextutil {

// The request identity a request context may carry.
struct ContextData {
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

// A request-scoped bag of values; here it can hold the request identity.
class Context {
 public:
  Context() = default;
  static Context WithData(ContextData data) {
    Context ctx;
    ctx.data_ = std::move(data);
    return ctx;
  }
  const std::optional<ContextData>& data() const { return data_; }

 private:
  std::optional<ContextData> data_;
};

// The identity record of ctx, or one with every field empty when ctx is
// absent or carries none.
inline ContextData GetData(const Context* ctx) {
  if (ctx == nullptr || !ctx->data()) return {};
  return *ctx->data();
}

}  // namespace common::contextutil
