// Placeholder until this collector lands: it reports nothing.
#include "kvane/bootup/dal.h"

namespace kvane::bootup {
namespace {

class PendingDal : public kvane::model::LastBootDal {
 public:
  std::pair<std::shared_ptr<resourceModel::kelvane::StartupStatus>, kvane::model::Error> Info() override {
    return {nullptr, nullptr};
  }
};

}  // namespace

std::shared_ptr<kvane::model::LastBootDal> GetDal() { return std::make_shared<PendingDal>(); }

}  // namespace kvane::bootup
