#pragma once

#include <cstdint>
#include <string>
#include <utility>

#include "common/exception/error.h"
#include "common/io/stream.h"
#include "common/json/record.h"
#include "common/runtime/util/time.h"

namespace common::app {

using exception::Error;
using runtime::util::Instant;

struct SymanticVersion {
  int64_t Major = 0;  // "major"
  int64_t Minor = 0;  // "minor"
  int64_t Patch = 0;  // "patch"
  int64_t Build = 0;  // "build"
  // Major.Minor.Patch.Build in decimal.
  std::string String() const;
};

struct FixedFileInfo {
  SymanticVersion FileVersion;     // "FileVersion"
  SymanticVersion ProductVersion;  // "ProductVersion"
  std::string FileType;            // "FileType"
};

struct StringFileInfo {
  std::string Description;     // "FileDescription"
  std::string Copyright;       // "LegalCopyright"
  std::string Filename;        // "OriginalFilename"
  std::string ProductVersion;  // "ProductVersion"
  std::string ProductName;     // "ProductName"
};

// What the executable knows about itself.
struct Metadata {
  app::FixedFileInfo FixedFileInfo;
  app::StringFileInfo StringFileInfo;
  Instant RunningSince = runtime::util::ZeroInstant();
  Instant CompiledOn = runtime::util::ZeroInstant();
  std::string BuildSHA;
};

// The record the version command prints.
struct Version {
  std::string Name;                                       // "name"
  std::string FileVersion;                                // "file_version"
  std::string ProductVersion;                             // "product_version"
  Instant LastModifiedOn = runtime::util::ZeroInstant();  // "lastModifiedOn", always zero
  std::string BuildSHA;                                   // "build_sha"
  Instant CompiledOn = runtime::util::ZeroInstant();      // "compiled_on"
  Instant RunningSince = runtime::util::ZeroInstant();    // "running_since"
};

// The values fixed when the executable was built.
struct BuildValues {
  std::string document;      // JSON metadata document
  std::string compile_date;  // RFC 1123 with numeric zone
  std::string commit;        // 40 lower-case hex digits
};
BuildValues EmbeddedBuildValues();

// Makes the metadata from build values at time now: the compile date is
// parsed (when it does not parse, the reason and a line end go to diag and
// now stands in), RunningSince is now in the local zone, then the document is
// decoded over the record. Returns the record and the decoding error.
[[nodiscard]] std::pair<Metadata, Error> MakeMetadata(const BuildValues& values, const Instant& now,
                                                      io::Writer& diag);

// The process's metadata, made on first use from the embedded values
// (diagnostics on standard error). Only the first call returns the decoding
// error; every call returns the same record.
[[nodiscard]] std::pair<Metadata, Error> GetMetadata();

Version VersionOf(const Metadata& md);
// The version of the process's metadata, or an empty one and GetMetadata's error.
[[nodiscard]] std::pair<Version, Error> CreateVersion();
// Writes the version record as compact JSON ('<', '>', '&' escaped, no line
// end) in one write.
[[nodiscard]] Error WriteVersionOf(const Version& v, io::Writer& stream);
[[nodiscard]] Error WriteVersion(io::Writer& stream);

}  // namespace common::app

namespace common::json {

template <>
struct Describe<app::Metadata> {
  static Record Fields(app::Metadata& m);
};

template <>
struct Describe<app::Version> {
  static Record Fields(app::Version& v);
};

}  // namespace common::json
