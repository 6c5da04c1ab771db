#pragma once

// Values fixed when the executable is built (see cmake/GenerateBuildInfo.cmake).
namespace common::app {
extern const char* const kVersionDocument;  // JSON metadata document
extern const char* const kCompileDate;      // RFC 1123 with numeric zone
extern const char* const kBuildCommit;      // 40 lower-case hex digits
}  // namespace common::app
