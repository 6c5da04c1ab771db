// Placeholder until this collector lands: it reports nothing.
#include "kvane/lastLoggedOn/dal.h"

namespace kvane::lastLoggedOn {
namespace {

class PendingDal : public kvane::model::LastLoggedOnUserDal {
 public:
  std::pair<std::shared_ptr<resourceModel::kelvane::LastLoggedOnUser>, kvane::model::Error> Info() override {
    return {nullptr, nullptr};
  }
};

}  // namespace

std::shared_ptr<kvane::model::LastLoggedOnUserDal> GetDal() { return std::make_shared<PendingDal>(); }

}  // namespace kvane::lastLoggedOn
