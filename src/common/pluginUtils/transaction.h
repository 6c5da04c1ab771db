#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace common::pluginUtils {

// The process-wide log tag passed as the transaction argument of every log
// call. It starts as "kelvane-plugin" and becomes the request identifier once
// the listener has returned. Read at each log call, never captured.
const std::string& LogTransactionID();

// The tag of a run whose request gave no identifier (none sent, or the
// request could not be read), so that the field is never empty.
inline constexpr char kNoTransaction[] = "-";
// Longest tag, its cut note included.
inline constexpr size_t kMaxLogTagBytes = 256;

// id as a log line's transaction field: one field that cannot pose as the
// rest of a line, so blanks, controls and bytes outside printable ASCII are
// written as \xNN and a long identifier is cut (runtime::util::EscapedExcerpt);
// an empty id gives kNoTransaction.
std::string LogTag(std::string_view id);
// Sets the tag to LogTag(id).
void SetLogTransactionID(std::string_view id);

}  // namespace common::pluginUtils
