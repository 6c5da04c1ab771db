/*
 * Encodes address-to-frame records into a sorted binary table and looks them up either in memory
 * or in a section of an ELF file. EncodeFrameTable sorts and deduplicates the entries, interns
 * strings into a pool, shares identical record word sequences, then writes header, fences, keys,
 * record indexes, words and pool in that order. Open checks the header and that the areas add up
 * exactly to the source's size, loads the fences and hands the Source to a TableReader. Find
 * searches the fences, reads one block of at most 256 keys, then the record and its strings; every
 * read is bounded by the Source, so damaged contents give misses.
 */
#include "common/exception/frame_table.h"

#include <elf.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <map>
#include <utility>

#include "common/io/fd.h"

namespace common::exception {
namespace {

using common::io::Fd;

// Layout, all integers in host byte order:
//   header   magic[8], u32 count, u32 record words, u32 pool bytes, u32 fence step
//   fences   u64[ceil(count / step)]: keys[0], keys[step], keys[2 step], ...
//   keys     u64[count], ascending
//   records  u32[count] word index of each key's record
//   words    u32[record words]: found, function, file, line, n, then n × (file, line)
//   pool     NUL-terminated strings; a string is its byte offset in the pool
// A lookup reads the fences once, then one block of step keys, the record and
// its strings: a few small reads, whatever the size of the table.
constexpr char kMagic[8] = {'K', 'V', 'F', 'R', 'T', 'A', 'B', '2'};
// Eight magic bytes, then four u32 fields: count at 8, record words at 12, pool bytes at 16 and
// fence step at 20.
constexpr size_t kHeaderSize = 24;
// Writer and reader must agree on it: Open refuses a header with another step, and Find reads a
// block of this many keys into a stack array.
constexpr std::uint32_t kFenceStep = 256;
// Positions of one address: inlining deeper than this is not real.
constexpr std::uint32_t kMaxPositions = 4096;

// memcpy reads a value from any byte position, with no alignment required.
template <typename T>
T Load(const char* p) {
  T v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

template <typename T>
void Store(std::string& out, T v) {
  out.append(reinterpret_cast<const char*>(&v), sizeof v);
}

// Maps each distinct string to its byte offset in bytes_. Only the first Intern of a string
// appends it with its NUL; later ones return the same offset, e.g. Intern("a") gives 0,
// Intern("bc") gives 2, Intern("a") gives 0 again.
class Pool {
 public:
  std::uint32_t Intern(const std::string& s) {
    auto [it, inserted] = offsets_.try_emplace(s, static_cast<std::uint32_t>(bytes_.size()));
    if (inserted) {
      bytes_ += s;
      bytes_ += '\0';
    }
    return it->second;
  }
  const std::string& bytes() const { return bytes_; }

 private:
  std::map<std::string, std::uint32_t> offsets_;
  std::string bytes_;
};

// Bytes of an encoded table: in memory, or a section of a file read with
// pread so that nothing of the file is mapped into the process.
class Source {
 public:
  virtual ~Source() = default;
  virtual std::uint64_t Size() const = 0;
  // False unless all of [offset, offset + n) lies inside the table.
  virtual bool Read(std::uint64_t offset, void* out, size_t n) const = 0;
};

class MemorySource : public Source {
 public:
  // Only views the bytes; they must outlive the table that reads them.
  explicit MemorySource(std::string_view bytes) : bytes_(bytes) {}
  std::uint64_t Size() const override { return bytes_.size(); }
  bool Read(std::uint64_t offset, void* out, size_t n) const override {
    // Checks offset first, then n against what remains, so offset + n is never computed and cannot
    // overflow.
    if (offset > bytes_.size() || n > bytes_.size() - offset) return false;
    if (n > 0) std::memcpy(out, bytes_.data() + offset, n);
    return true;
  }

 private:
  std::string_view bytes_;
};

// Loops because pread may return fewer bytes than asked; EINTR retries, while end of file (0) or
// any other error gives false.
bool ReadAt(int fd, void* buf, size_t size, off_t offset) {
  auto* p = static_cast<char*>(buf);
  while (size > 0) {
    ssize_t n = pread(fd, p, size, offset);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    p += n;
    size -= static_cast<size_t>(n);
    offset += n;
  }
  return true;
}

class FileSource : public Source {
 public:
  // The Fd takes ownership of fd; start is the section's offset in the file, added to every table
  // offset.
  FileSource(int fd, std::uint64_t start, std::uint64_t size)
      : fd_(fd), start_(start), size_(size) {}
  std::uint64_t Size() const override { return size_; }
  bool Read(std::uint64_t offset, void* out, size_t n) const override {
    // Bounds reads to the section, not the whole file, in the same overflow-free way as
    // MemorySource.
    if (offset > size_ || n > size_ - offset) return false;
    return ReadAt(fd_.get(), out, n, static_cast<off_t>(start_ + offset));
  }

 private:
  Fd fd_;
  std::uint64_t start_;
  std::uint64_t size_;
};

class TableReader : public FrameTable {
 public:
  // Area offsets follow from the layout: keys after the header and fences, records after count
  // 8-byte keys, words after count 4-byte indexes, pool after the words. With count 5 and one
  // fence: keys at 32, records at 72, words at 92.
  TableReader(std::unique_ptr<Source> source, std::uint32_t count, std::uint32_t words,
              std::uint32_t pool, std::vector<std::uint64_t> fences)
      : source_(std::move(source)),
        count_(count),
        word_count_(words),
        pool_size_(pool),
        fences_(std::move(fences)),
        keys_at_(kHeaderSize + fences_.size() * 8),
        records_at_(keys_at_ + std::uint64_t{count} * 8),
        words_at_(records_at_ + std::uint64_t{count} * 4),
        pool_at_(words_at_ + std::uint64_t{words} * 4) {}

  // Every 256th key is a fence; upper_bound finds the last fence not above addr, and only that
  // fence's block can hold addr. With 1000 keys, an address between keys[512] and keys[768] gives
  // first 512 and n 256; the last block starts at 768 with n 232.
  bool Find(std::uint64_t addr, FrameRecord& out) const override {
    auto fence = std::upper_bound(fences_.begin(), fences_.end(), addr);
    // An address below the smallest key misses without reading anything.
    if (fence == fences_.begin()) return false;
    std::uint64_t first = std::uint64_t(fence - fences_.begin() - 1) * kFenceStep;
    size_t n = static_cast<size_t>(std::min<std::uint64_t>(kFenceStep, count_ - first));
    std::uint64_t block[kFenceStep];
    if (!source_->Read(keys_at_ + first * 8, block, n * 8)) return false;
    auto key = std::lower_bound(block, block + n, addr);
    // Only an exact key matches; the nearest lower key is never used.
    if (key == block + n || *key != addr) return false;
    std::uint32_t record;
    if (!source_->Read(records_at_ + (first + std::uint64_t(key - block)) * 4, &record, 4)) {
      return false;
    }
    return ReadRecord(record, out);
  }

 private:
  // Checks the word range against the header's word count before reading, so a far record index
  // fails here instead of reading into the pool; the comparison avoids adding index and n.
  bool Words(std::uint64_t index, std::uint32_t* out, size_t n) const {
    if (index > word_count_ || n > word_count_ - index) return false;
    return source_->Read(words_at_ + index * 4, out, n * 4);
  }

  // Reads the pool in 256-byte chunks until a NUL; a string that reaches the pool's end without
  // one gives false, and so a miss.
  bool String(std::uint32_t offset, std::string& s) const {
    s.clear();
    char chunk[256];
    while (offset < pool_size_) {
      size_t n = std::min<size_t>(sizeof chunk, pool_size_ - offset);
      if (!source_->Read(pool_at_ + offset, chunk, n)) return false;
      const void* end = std::memchr(chunk, '\0', n);
      if (end != nullptr) {
        s.append(chunk, static_cast<size_t>(static_cast<const char*>(end) - chunk));
        return true;
      }
      s.append(chunk, n);
      offset += static_cast<std::uint32_t>(n);
    }
    return false;
  }

  bool ReadRecord(std::uint32_t at, FrameRecord& out) const {
    // found, function, file, line, n
    std::uint32_t head[5];
    // The position count is capped before allocating, so a damaged count cannot ask for a huge
    // vector.
    if (!Words(at, head, 5) || head[4] > kMaxPositions) return false;
    std::vector<std::uint32_t> pairs(size_t{head[4]} * 2);
    // The record is built apart and moved into out only once every read has succeeded, so out is
    // untouched on failure.
    FrameRecord rec;
    if (!Words(std::uint64_t{at} + 5, pairs.data(), pairs.size()) ||
        !String(head[1], rec.function) || !String(head[2], rec.file)) {
      return false;
    }
    rec.found = head[0] != 0;
    rec.line = static_cast<int>(head[3]);
    for (size_t i = 0; i < pairs.size(); i += 2) {
      std::string file;
      if (!String(pairs[i], file)) return false;
      rec.positions.push_back({std::move(file), static_cast<int>(pairs[i + 1])});
    }
    out = std::move(rec);
    return true;
  }

  std::unique_ptr<Source> source_;
  std::uint32_t count_;
  std::uint32_t word_count_;
  std::uint32_t pool_size_;
  std::vector<std::uint64_t> fences_;
  std::uint64_t keys_at_;
  std::uint64_t records_at_;
  std::uint64_t words_at_;
  std::uint64_t pool_at_;
};

// Refuses a short source, wrong magic or another fence step before trusting any size in the
// header.
std::pair<std::unique_ptr<FrameTable>, Error> Open(std::unique_ptr<Source> source) {
  char header[kHeaderSize];
  if (!source->Read(0, header, sizeof header) || std::memcmp(header, kMagic, sizeof kMagic) != 0 ||
      Load<std::uint32_t>(header + 20) != kFenceStep) {
    return {nullptr, MakeError("frame table: bad header")};
  }
  auto count = Load<std::uint32_t>(header + 8);
  auto words = Load<std::uint32_t>(header + 12);
  auto pool = Load<std::uint32_t>(header + 16);
  // Rounds up: 256 keys give one fence, 257 give two, 0 give none, and then every Find misses at
  // the first check.
  std::uint64_t fences = (std::uint64_t{count} + kFenceStep - 1) / kFenceStep;
  // count * 12 is 8 bytes per key plus 4 per record index; requiring exact equality refuses both
  // cut and padded tables.
  std::uint64_t need =
      kHeaderSize + fences * 8 + std::uint64_t{count} * 12 + std::uint64_t{words} * 4 + pool;
  if (need != source->Size()) return {nullptr, MakeError("frame table: sizes do not add up")};
  std::vector<std::uint64_t> fence(fences);
  if (!source->Read(kHeaderSize, fence.data(), fence.size() * 8)) {
    return {nullptr, MakeError("frame table: cannot read the index")};
  }
  return {std::make_unique<TableReader>(std::move(source), count, words, pool, std::move(fence)),
          nullptr};
}

}  // namespace

// Sorts by address and keeps one entry per address; std::sort is not stable, so which of several
// entries with one address is kept is not fixed.
std::string EncodeFrameTable(std::vector<std::pair<std::uint64_t, FrameRecord>> entries) {
  std::sort(entries.begin(), entries.end(),
            [](const auto& a, const auto& b) { return a.first < b.first; });
  entries.erase(std::unique(entries.begin(), entries.end(),
                            [](const auto& a, const auto& b) { return a.first == b.first; }),
                entries.end());
  Pool pool;
  std::vector<std::uint32_t> words;
  // Keys are whole word sequences with string offsets already interned, so equal records map to
  // the word index where they were first written.
  std::map<std::vector<std::uint32_t>, std::uint32_t> seen;
  std::vector<std::uint32_t> recordOf;
  for (const auto& [addr, rec] : entries) {
    std::vector<std::uint32_t> w = {rec.found ? 1u : 0u, pool.Intern(rec.function),
                                    pool.Intern(rec.file), static_cast<std::uint32_t>(rec.line),
                                    static_cast<std::uint32_t>(rec.positions.size())};
    for (const auto& [file, line] : rec.positions) {
      w.push_back(pool.Intern(file));
      w.push_back(static_cast<std::uint32_t>(line));
    }
    auto [it, inserted] = seen.try_emplace(w, static_cast<std::uint32_t>(words.size()));
    if (inserted) words.insert(words.end(), w.begin(), w.end());
    recordOf.push_back(it->second);
  }
  std::string out(kMagic, sizeof kMagic);
  Store(out, static_cast<std::uint32_t>(entries.size()));
  Store(out, static_cast<std::uint32_t>(words.size()));
  Store(out, static_cast<std::uint32_t>(pool.bytes().size()));
  Store(out, kFenceStep);
  // One fence per 256 entries: the keys of entries 0, 256, 512 and so on.
  for (size_t i = 0; i < entries.size(); i += kFenceStep) Store(out, entries[i].first);
  for (const auto& e : entries) Store(out, e.first);
  for (auto r : recordOf) Store(out, r);
  for (auto w : words) Store(out, w);
  out += pool.bytes();
  return out;
}

std::pair<std::unique_ptr<FrameTable>, Error> OpenFrameTable(std::string_view bytes) {
  return Open(std::make_unique<MemorySource>(bytes));
}

std::pair<std::unique_ptr<FrameTable>, Error> ReadFrameTable(const std::string& path) {
  // Fd closes the descriptor on every return that does not release it.
  Fd fd(open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) return {nullptr, MakeOsError("open", path, errno)};
  Elf64_Ehdr eh;
  // Requires the ELF magic, the 64-bit class, the expected section header size, at least one
  // section and a name table index inside the table.
  if (!ReadAt(fd.get(), &eh, sizeof eh, 0) || std::memcmp(eh.e_ident, ELFMAG, SELFMAG) != 0 ||
      eh.e_ident[EI_CLASS] != ELFCLASS64 || eh.e_shentsize != sizeof(Elf64_Shdr) ||
      eh.e_shnum == 0 || eh.e_shstrndx >= eh.e_shnum) {
    return {nullptr, MakeError("frame table: " + path + " is not a 64-bit ELF file")};
  }
  std::vector<Elf64_Shdr> sections(eh.e_shnum);
  if (!ReadAt(fd.get(), sections.data(), sections.size() * sizeof(Elf64_Shdr),
              static_cast<off_t>(eh.e_shoff))) {
    return {nullptr, MakeError("frame table: cannot read the section headers of " + path)};
  }
  const Elf64_Shdr& names = sections[eh.e_shstrndx];
  // Caps the section name table at 1 MiB so that a damaged size cannot force a large allocation.
  if (names.sh_size > (1u << 20))
    return {nullptr, MakeError("frame table: section names too long")};
  std::string nameBytes(names.sh_size, '\0');
  if (!ReadAt(fd.get(), nameBytes.data(), nameBytes.size(), static_cast<off_t>(names.sh_offset))) {
    return {nullptr, MakeError("frame table: cannot read the section names of " + path)};
  }
  for (const auto& s : sections) {
    // Skips names outside the table and SHT_NOBITS sections, which have no bytes in the file;
    // std::string keeps a NUL after nameBytes, so reading a name stops inside the buffer.
    if (s.sh_name >= nameBytes.size() || s.sh_type == SHT_NOBITS) continue;
    if (std::string_view(nameBytes.c_str() + s.sh_name) != kFrameTableSection) continue;
    // The descriptor passes to the FileSource, so the file stays open while the table lives; if
    // Open refuses the section, the source and descriptor are destroyed with it.
    return Open(std::make_unique<FileSource>(fd.release(), s.sh_offset, s.sh_size));
  }
  // No such section: neither a table nor an error.
  return {nullptr, nullptr};
}

}  // namespace common::exception
