#pragma once

#include <string>

namespace common::pluginUtils {

// The process-wide log tag passed as the transaction argument of every log
// call. It starts as "kelvane-plugin" and becomes the request identifier once
// the listener has returned. Read at each log call, never captured.
const std::string& LogTransactionID();
void SetLogTransactionID(std::string id);

}  // namespace common::pluginUtils
