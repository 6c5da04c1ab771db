#include "model/context.h"

namespace model {

const common::runtime::util::Instant& DefaultLogonTime() {
  static const common::runtime::util::Instant zero = common::runtime::util::ZeroInstant();
  return zero;
}

}  // namespace model
