// Placeholder until the route handlers land: every route answers 500.
#include "msgl/handler.h"

#include "common/runtime/util/format.h"

namespace msgl {
namespace {

class PendingHandler : public model::Handler {
 public:
  std::pair<std::unique_ptr<model::Response>, model::Error> HandleConfig(model::Request&) override {
    return {nullptr, common::exception::MakeError("not implemented yet")};
  }
  std::pair<std::unique_ptr<model::Response>, model::Error> HandleKvane(model::Request&) override {
    return {nullptr, common::exception::MakeError("not implemented yet")};
  }
  std::pair<std::unique_ptr<model::Response>, model::Error> HandleSystemUptime(
      model::Request&) override {
    return {nullptr, common::exception::MakeError("not implemented yet")};
  }
};

}  // namespace

std::shared_ptr<model::Handler> NewKvaneHandler(const model::KvanePluginConfig*) {
  return std::make_shared<PendingHandler>();
}

}  // namespace msgl
