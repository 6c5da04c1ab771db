#pragma once

#include <string>
#include <vector>

namespace common::runtime::util {

// The process's argument vector, recorded once by the entry point.
void SetArgs(int argc, char** argv);
void SetArgs(std::vector<std::string> args);
const std::vector<std::string>& CommandLine();

// Last element of the invocation path (argv[0]); "kelvane-plugin" when unknown.
const std::string& ProcessName();
// Directory part of the invocation path; "." when it has none.
const std::string& InvocationPath();

// The machine's host name; the first successful lookup is cached, a failed
// one returns fallback and caches nothing.
std::string Hostname(const std::string& fallback);

// Directory part of a path with lexical cleaning ("." when it has no slash).
std::string DirName(const std::string& path);
// Lexical cleaning of a path: no "." or ".." elements, no doubled or trailing slash.
std::string CleanPath(const std::string& path);

}  // namespace common::runtime::util
