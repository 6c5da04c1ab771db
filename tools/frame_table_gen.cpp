// Build step: makes the frame table of a linked executable. Reads the
// executable's disassembly ("objdump -d --insn-width=15") on standard input,
// takes every call instruction (a captured stack holds only return addresses,
// looked up as the return address minus one), resolves those addresses
// through the executable's debug information and writes the encoded table.
//   objdump -d --insn-width=15 EXE | frame_table_gen EXE OUT

#include <charconv>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "common/exception/exception.h"
#include "common/exception/frame_table.h"

namespace {

bool IsCall(std::string_view insn) {
  std::istringstream words{std::string(insn)};
  std::string word;
  while (words >> word) {
    if (word == "notrack" || word == "bnd" || word == "data16" || word == "addr32" ||
        word == "cs" || word == "ds") {
      continue;
    }
    // x86 calls; arm64 branches with link, register and authenticated forms.
    return word == "call" || word == "callq" || word == "bl" || word == "blr" || word == "blraa" ||
           word == "blraaz" || word == "blrab" || word == "blrabz";
  }
  return false;
}

// "  404aa3:\te8 f8 d1 00 00 \tcall   411ca0 <f>" (x86, one byte a word) or
// "  400a10:\t94000123 \tbl\t400e9c <f>" (arm64, one 4-byte word): the address
// one before the end of the instruction, when it is a call.
bool CallSite(const std::string& line, std::uint64_t& pc) {
  size_t tab1 = line.find('\t');
  if (tab1 == std::string::npos || tab1 == 0 || line[tab1 - 1] != ':') return false;
  size_t tab2 = line.find('\t', tab1 + 1);
  if (tab2 == std::string::npos || !IsCall(std::string_view(line).substr(tab2 + 1))) return false;
  size_t start = line.find_first_not_of(' ');
  std::uint64_t addr = 0;
  auto [p, ec] = std::from_chars(line.data() + start, line.data() + tab1 - 1, addr, 16);
  if (ec != std::errc() || p != line.data() + tab1 - 1) return false;
  std::istringstream bytes(line.substr(tab1 + 1, tab2 - tab1 - 1));
  std::string byte;
  std::uint64_t length = 0;
  while (bytes >> byte) length += byte.size() / 2;
  if (length == 0) return false;
  pc = addr + length - 1;
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: objdump -d --insn-width=15 EXE | %s EXE OUT\n", argv[0]);
    return 2;
  }
  std::vector<std::uintptr_t> pcs;
  std::string line;
  while (std::getline(std::cin, line)) {
    std::uint64_t pc;
    if (CallSite(line, pc)) pcs.push_back(pc);
  }
  if (pcs.empty()) {
    std::fprintf(stderr, "frame_table_gen: no call instructions in the disassembly\n");
    return 1;
  }
  auto [records, err] = common::exception::ResolveFileFrames(argv[1], pcs);
  if (err) {
    std::fprintf(stderr, "frame_table_gen: %s\n", err->Message().c_str());
    return 1;
  }
  std::vector<std::pair<std::uint64_t, common::exception::FrameRecord>> entries;
  entries.reserve(pcs.size());
  for (size_t i = 0; i < pcs.size(); ++i) entries.emplace_back(pcs[i], std::move(records[i]));
  std::string table = common::exception::EncodeFrameTable(std::move(entries));
  std::ofstream out(argv[2], std::ios::binary | std::ios::trunc);
  out.write(table.data(), static_cast<std::streamsize>(table.size()));
  out.close();
  if (!out) {
    std::fprintf(stderr, "frame_table_gen: cannot write %s\n", argv[2]);
    return 1;
  }
  return 0;
}
