// Placeholder until this collector lands: it reports nothing.
#include "kvane/uptime/dal.h"

namespace kvane::uptime {
namespace {

class PendingDal : public kvane::model::Uptime {
 public:
  std::pair<std::shared_ptr<resourceModel::kelvane::KelvaneCollection>, kvane::model::Error> Info() override {
    return {nullptr, nullptr};
  }
};

}  // namespace

std::shared_ptr<kvane::model::Uptime> GetDal() { return std::make_shared<PendingDal>(); }

}  // namespace kvane::uptime
