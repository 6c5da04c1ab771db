// Placeholder until this collector lands: it reports nothing.
#include "kvane/users/dal.h"

namespace kvane::users {
namespace {

class PendingDal : public kvane::model::LoggedOnUsersDal {
 public:
  std::pair<std::vector<resourceModel::kelvane::LoggedOnUser>, kvane::model::Error> Info() override {
    return {{}, nullptr};
  }
};

}  // namespace

std::shared_ptr<kvane::model::LoggedOnUsersDal> GetDal() { return std::make_shared<PendingDal>(); }

}  // namespace kvane::users
