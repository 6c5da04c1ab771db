#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/exception/error.h"

namespace common::exception {

// What one code address resolves to: the function, file and line printed for
// a call-stack frame, and every source position of the address (innermost
// inlined call first) used to find a log call site.
struct FrameRecord {
  bool found = false;
  std::string function;
  std::string file;
  int line = 0;
  std::vector<std::pair<std::string, int>> positions;

  bool operator==(const FrameRecord&) const = default;
};

// Name of the non-loaded ELF section that carries a frame table inside the
// executable. Reading it costs a few pages where debug information costs
// tens of megabytes.
inline constexpr std::string_view kFrameTableSection = ".kelvane_frames";

// Serialises (address, record) entries; addresses are relative to the
// executable's load address. Identical records and strings are stored once.
std::string EncodeFrameTable(std::vector<std::pair<std::uint64_t, FrameRecord>> entries);

// Read-only view of an encoded table; lookups are exact-address binary
// searches. The bytes must outlive the view.
class FrameTable {
 public:
  virtual ~FrameTable() = default;
  // False when addr is not in the table.
  virtual bool Find(std::uint64_t addr, FrameRecord& out) const = 0;
};

// Checks the header and the array bounds of bytes; records are checked as
// they are read, so a damaged table yields misses, never reads out of range.
std::pair<std::unique_ptr<FrameTable>, Error> OpenFrameTable(std::string_view bytes);

// The frame table of the ELF file at path (kFrameTableSection), mapped
// read-only for the rest of the process; null when the file has none.
std::pair<std::unique_ptr<FrameTable>, Error> MapFrameTable(const std::string& path);

}  // namespace common::exception
