#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/exception/error.h"

namespace common::exception {

// A source file and a line in it.
struct SourceLine {
  std::string file;
  int line = 0;

  bool operator==(const SourceLine&) const = default;
};

// What one code address resolves to: the function, file and line printed for
// a call-stack frame, and every source position of the address (innermost
// inlined call first) used to find a log call site.
struct FrameRecord {
  bool found = false;
  std::string function;
  std::string file;
  int line = 0;
  std::vector<SourceLine> positions;

  bool operator==(const FrameRecord&) const = default;
};

// Name of the non-loaded ELF section that carries a frame table inside the
// executable. A lookup costs a few small reads where loading the debug
// information costs tens of megabytes.
inline constexpr std::string_view kFrameTableSection = ".kelvane_frames";

// Serialises (address, record) entries; addresses are relative to the
// executable's load address. Identical records and strings are stored once.
std::string EncodeFrameTable(std::vector<std::pair<std::uint64_t, FrameRecord>> entries);

// Read-only access to an encoded table; lookups are exact-address binary
// searches. Safe to share between threads.
class FrameTable {
 public:
  virtual ~FrameTable() = default;
  // False when addr is not in the table.
  virtual bool Find(std::uint64_t addr, FrameRecord& out) const = 0;
};

// Checks the header and the sizes of an encoded table in memory (which must
// outlive the result). Records are checked as they are read, so a damaged
// table yields misses, never reads out of range.
[[nodiscard]] std::pair<std::unique_ptr<FrameTable>, Error> OpenFrameTable(std::string_view bytes);

// The frame table of the ELF file at path (section kFrameTableSection), read
// with pread as lookups need it: nothing of the file is mapped. The file stays
// open as long as the result lives. No table and no error when the file has
// no such section.
[[nodiscard]] std::pair<std::unique_ptr<FrameTable>, Error> ReadFrameTable(const std::string& path);

}  // namespace common::exception
