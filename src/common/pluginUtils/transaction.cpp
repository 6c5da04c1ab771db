#include "common/pluginUtils/transaction.h"

namespace common::pluginUtils {
namespace {

std::string& Store() {
  static std::string id = "kelvane-plugin";
  return id;
}

}  // namespace

const std::string& LogTransactionID() { return Store(); }
void SetLogTransactionID(std::string id) { Store() = std::move(id); }

}  // namespace common::pluginUtils
