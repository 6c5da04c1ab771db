#include "common/pluginUtils/transaction.h"

#include "common/runtime/util/text.h"

namespace common::pluginUtils {
namespace {

std::string& Store() {
  static std::string id = "kelvane-plugin";
  return id;
}

}  // namespace

const std::string& LogTransactionID() { return Store(); }
std::string LogTag(std::string_view id) {
  if (id.empty()) return std::string(kNoTransaction);
  return runtime::util::EscapedExcerpt(id, kMaxLogTagBytes, true);
}

void SetLogTransactionID(std::string_view id) { Store() = LogTag(id); }

}  // namespace common::pluginUtils
