/*
 * Tests the frame table: round trips of sample records, a table spanning several fence blocks,
 * shared storage of equal records and strings, duplicate addresses, refusal of damaged headers and
 * sizes, misses on damaged contents, and reading the section from ELF files. A last test checks
 * that resolving this executable's addresses from its file gives the same frames as the running
 * process resolving its own.
 */
#include "common/exception/frame_table.h"

#include <gtest/gtest.h>
#include <link.h>

#include <cstdio>
#include <cstring>
#include <fstream>

#include "common/exception/exception.h"

namespace common::exception {
namespace {

FrameRecord Record(std::string function, std::string file, int line,
                   std::vector<SourceLine> positions) {
  return {true, std::move(function), std::move(file), line, std::move(positions)};
}

// Addresses are out of order so that encoding must sort them.
std::vector<std::pair<std::uint64_t, FrameRecord>> Sample() {
  return {
      {0x401020, Record("a::f()", "/src/a.cpp", 12, {{"/src/a.cpp", 12}})},
      // Inlined call: two positions, shared strings with the first record.
      {0x400500,
       Record("std::g()", "/usr/include/g.h", 7, {{"/usr/include/g.h", 7}, {"/src/a.cpp", 30}})},
      // Same record as the first, under another address.
      {0x402000, Record("a::f()", "/src/a.cpp", 12, {{"/src/a.cpp", 12}})},
      // A symbol without positions, and an address resolved to nothing.
      {0x400010, Record("_start", "", 0, {{"", 0}})},
      {0x400000, FrameRecord{}},
  };
}

TEST(FrameTableTest, RoundTrip) {
  std::string bytes = EncodeFrameTable(Sample());
  auto [table, err] = OpenFrameTable(bytes);
  ASSERT_EQ(err, nullptr);
  for (const auto& [addr, want] : Sample()) {
    FrameRecord got;
    ASSERT_TRUE(table->Find(addr, got)) << std::hex << addr;
    EXPECT_EQ(got, want) << std::hex << addr;
  }
  FrameRecord miss;
  // Misses below every key, between keys, just past the last key and at the largest address.
  for (std::uint64_t addr : {std::uint64_t{0}, std::uint64_t{0x400001}, std::uint64_t{0x401021},
                             std::uint64_t{0x402001}, UINT64_MAX}) {
    EXPECT_FALSE(table->Find(addr, miss)) << std::hex << addr;
  }
}

// Large enough for several index blocks; every other address is absent.
TEST(FrameTableTest, ManyEntries) {
  std::vector<std::pair<std::uint64_t, FrameRecord>> entries;
  // 1000 entries 16 apart fill four fence blocks, the last holding 232 keys; names repeat every
  // seven entries, but lines differ, so every record is distinct.
  for (int i = 0; i < 1000; ++i) {
    entries.push_back({0x400000 + 16 * std::uint64_t(i),
                       Record("f" + std::to_string(i % 7), "/src/f.cpp", i, {{"/src/f.cpp", i}})});
  }
  std::string bytes = EncodeFrameTable(entries);
  auto [table, err] = OpenFrameTable(bytes);
  ASSERT_EQ(err, nullptr);
  for (const auto& [addr, want] : entries) {
    FrameRecord got;
    ASSERT_TRUE(table->Find(addr, got)) << std::hex << addr;
    EXPECT_EQ(got, want) << std::hex << addr;
    // addr + 8 falls between two keys, so it must miss.
    EXPECT_FALSE(table->Find(addr + 8, got)) << std::hex << addr + 8;
  }
  FrameRecord got;
  EXPECT_FALSE(table->Find(0x3ffff0, got));
  // The first address past the last key.
  EXPECT_FALSE(table->Find(0x400000 + 16 * 1000, got));
}

TEST(FrameTableTest, SharedRecordsAndStringsAreStoredOnce) {
  auto one = Sample();
  one.resize(1);
  auto twice = one;
  twice.push_back({0x500000, one[0].second});
  // The second entry adds a key and a record index, nothing else.
  EXPECT_EQ(EncodeFrameTable(twice).size(), EncodeFrameTable(one).size() + 8 + 4);
}

TEST(FrameTableTest, DuplicateAddressesKeepOneEntry) {
  auto entries = Sample();
  entries.push_back(entries[0]);
  // The duplicate equals its twin, so whichever one encoding keeps, the bytes match.
  EXPECT_EQ(EncodeFrameTable(entries), EncodeFrameTable(Sample()));
}

TEST(FrameTableTest, DamagedTables) {
  const std::string good = EncodeFrameTable(Sample());
  struct Case {
    const char* name;
    std::string bytes;
  };
  std::string badMagic = good;
  badMagic[0] = 'X';
  std::string longer = good + "x";
  std::vector<Case> refused = {
      {"empty", ""},
      {"header cut", good.substr(0, 20)},
      {"bad magic", badMagic},
      {"one byte short", good.substr(0, good.size() - 1)},
      {"one byte more", longer},
  };
  for (const auto& c : refused) {
    auto [table, err] = OpenFrameTable(c.bytes);
    EXPECT_EQ(table, nullptr) << c.name;
    EXPECT_NE(err, nullptr) << c.name;
  }

  // Record indexes pointing past the records, and a pool without its final
  // NUL: lookups miss instead of reading out of range.
  const size_t count = Sample().size();
  std::string badIndex = good;
  std::uint32_t far = 0x7fffffff;
  // Record indexes start after the 24-byte header, one 8-byte fence and count 8-byte keys: 24 + 8
  // + 40 = 72 for five entries.
  for (size_t i = 0; i < count; ++i) std::memcpy(&badIndex[24 + 8 + count * 8 + i * 4], &far, 4);
  std::string noNul = good;
  // The pool's last byte is the NUL ending the last interned string, so that string runs off the
  // pool's end.
  noNul.back() = 'x';
  for (const std::string& bytes : {badIndex, noNul}) {
    auto [table, err] = OpenFrameTable(bytes);
    ASSERT_EQ(err, nullptr);
    FrameRecord out;
    int found = 0;
    for (const auto& [addr, want] : Sample()) found += table->Find(addr, out) ? 1 : 0;
    // At least one lookup must miss instead of returning garbage.
    EXPECT_LT(found, static_cast<int>(count));
  }
}

TEST(FrameTableTest, ReadFromFiles) {
  {
    // The plug-in executable carries a table.
    auto [table, err] = ReadFrameTable(KELVANE_PLUGIN_EXE);
    EXPECT_EQ(err, nullptr);
    EXPECT_NE(table, nullptr);
  }
  {
    // This test executable has none: no table and no error.
    auto [table, err] = ReadFrameTable("/proc/self/exe");
    EXPECT_EQ(err, nullptr);
    EXPECT_EQ(table, nullptr);
  }
  std::string text = ::testing::TempDir() + "frame_table_not_elf";
  std::ofstream(text) << "not an executable\n";
  for (const std::string& path : {text, std::string("/nonexistent/kelvane-plugin")}) {
    auto [table, err] = ReadFrameTable(path);
    EXPECT_EQ(table, nullptr) << path;
    EXPECT_NE(err, nullptr) << path;
  }
  std::remove(text.c_str());
}

// dl_iterate_phdr reports the main program first; returning 1 stops after it, so base is the
// executable's load address.
std::uintptr_t LoadBase() {
  std::uintptr_t base = 0;
  dl_iterate_phdr(
      [](dl_phdr_info* info, size_t, void* data) -> int {
        *static_cast<std::uintptr_t*>(data) = info->dlpi_addr;
        return 1;
      },
      &base);
  return base;
}

__attribute__((noinline)) std::vector<std::uintptr_t> CaptureHere() {
  // The first captured address lies inside CaptureHere.
  auto pcs = CaptureStack(0, 4);
  asm volatile("");  // keeps the call above from becoming a tail call
  return pcs;
}

// What a build step reads from the file is what the running process reads
// from itself.
TEST(FrameTableTest, FileResolutionMatchesTheRunningProcess) {
  auto pcs = CaptureHere();
  ASSERT_FALSE(pcs.empty());
  std::vector<std::uintptr_t> relative;
  // ResolveFileFrames takes addresses as linked, so the load address is subtracted.
  for (auto pc : pcs) relative.push_back(pc - LoadBase());
  auto [records, err] = ResolveFileFrames("/proc/self/exe", relative);
  ASSERT_EQ(err, nullptr);
  ASSERT_EQ(records.size(), pcs.size());
  EXPECT_NE(records[0].function.find("CaptureHere"), std::string::npos) << records[0].function;
  EXPECT_NE(records[0].file.find("frame_table_test.cpp"), std::string::npos) << records[0].file;
  // Every frame read from the file must match the process's own resolution, field by field and
  // position by position.
  for (size_t i = 0; i < pcs.size(); ++i) {
    const FrameRecord resolved = ResolveFrame(pcs[i]);
    ASSERT_TRUE(resolved.found) << i;
    EXPECT_EQ(records[i].function, resolved.function) << i;
    EXPECT_EQ(records[i].file, resolved.file) << i;
    EXPECT_EQ(records[i].line, resolved.line) << i;
    EXPECT_EQ(records[i].positions, ResolvePositions(pcs[i])) << i;
  }

  // A missing file gives an error.
  auto [none, missing] = ResolveFileFrames("/nonexistent/kelvane-plugin", relative);
  EXPECT_NE(missing, nullptr);
}

}  // namespace
}  // namespace common::exception
