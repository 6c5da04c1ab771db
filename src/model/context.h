#pragma once

#include <string>

#include "common/runtime/util/time.h"

namespace model {

struct Transaction {
  std::string TransactionID;
};

// The request context handed to the state provider; it embeds the transaction.
struct KelvaneContext : Transaction {};

// The shared zero instant 0001-01-01T00:00:00Z that a last logged-on user
// without a known logon time refers to.
const common::runtime::util::Instant& DefaultLogonTime();

}  // namespace model
