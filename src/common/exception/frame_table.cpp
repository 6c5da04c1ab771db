#include "common/exception/frame_table.h"

#include <elf.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <map>

namespace common::exception {
namespace {

// Layout, all integers in host byte order:
//   header   magic[8], u32 count, u32 record words, u32 pool bytes, u32 zero
//   keys     u64[count], ascending
//   records  u32[count] word index of each key's record
//   words    u32[record words]: found, function, file, line, n, then n × (file, line)
//   pool     NUL-terminated strings; a string is its byte offset in the pool
constexpr char kMagic[8] = {'K', 'V', 'F', 'R', 'T', 'A', 'B', '1'};
constexpr size_t kHeaderSize = 24;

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

class TableView : public FrameTable {
 public:
  TableView(std::string_view bytes, std::uint32_t count, std::uint32_t words, std::uint32_t pool)
      : keys_(bytes.data() + kHeaderSize),
        records_(keys_ + size_t{count} * 8),
        words_(records_ + size_t{count} * 4),
        pool_(words_ + size_t{words} * 4),
        count_(count),
        word_count_(words),
        pool_size_(pool) {}

  bool Find(std::uint64_t addr, FrameRecord& out) const override {
    size_t lo = 0, hi = count_;
    while (lo < hi) {
      size_t mid = lo + (hi - lo) / 2;
      if (Load<std::uint64_t>(keys_ + mid * 8) < addr) {
        lo = mid + 1;
      } else {
        hi = mid;
      }
    }
    if (lo == count_ || Load<std::uint64_t>(keys_ + lo * 8) != addr) return false;
    return ReadRecord(Load<std::uint32_t>(records_ + lo * 4), out);
  }

 private:
  bool Word(size_t index, std::uint32_t& v) const {
    if (index >= word_count_) return false;
    v = Load<std::uint32_t>(words_ + index * 4);
    return true;
  }

  bool String(std::uint32_t offset, std::string& s) const {
    if (offset >= pool_size_) return false;
    const void* end = std::memchr(pool_ + offset, '\0', pool_size_ - offset);
    if (end == nullptr) return false;
    s.assign(pool_ + offset, static_cast<const char*>(end));
    return true;
  }

  bool ReadRecord(size_t at, FrameRecord& out) const {
    FrameRecord rec;
    std::uint32_t found, function, file, line, n;
    if (!Word(at, found) || !Word(at + 1, function) || !Word(at + 2, file) || !Word(at + 3, line) ||
        !Word(at + 4, n) || !String(function, rec.function) || !String(file, rec.file) ||
        n > word_count_) {
      return false;
    }
    rec.found = found != 0;
    rec.line = static_cast<int>(line);
    for (size_t i = 0; i < n; ++i) {
      std::uint32_t pfile, pline;
      std::string text;
      if (!Word(at + 5 + 2 * i, pfile) || !Word(at + 6 + 2 * i, pline) || !String(pfile, text)) {
        return false;
      }
      rec.positions.emplace_back(std::move(text), static_cast<int>(pline));
    }
    out = std::move(rec);
    return true;
  }

  const char* keys_;
  const char* records_;
  const char* words_;
  const char* pool_;
  std::uint32_t count_;
  std::uint32_t word_count_;
  std::uint32_t pool_size_;
};

class MappedTable : public FrameTable {
 public:
  MappedTable(void* map, size_t length, std::unique_ptr<FrameTable> view)
      : map_(map), length_(length), view_(std::move(view)) {}
  ~MappedTable() override { munmap(map_, length_); }
  MappedTable(const MappedTable&) = delete;
  MappedTable& operator=(const MappedTable&) = delete;

  bool Find(std::uint64_t addr, FrameRecord& out) const override { return view_->Find(addr, out); }

 private:
  void* map_;
  size_t length_;
  std::unique_ptr<FrameTable> view_;
};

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

class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

}  // namespace

std::string EncodeFrameTable(std::vector<std::pair<std::uint64_t, FrameRecord>> entries) {
  std::sort(entries.begin(), entries.end(),
            [](const auto& a, const auto& b) { return a.first < b.first; });
  entries.erase(std::unique(entries.begin(), entries.end(),
                            [](const auto& a, const auto& b) { return a.first == b.first; }),
                entries.end());
  Pool pool;
  std::vector<std::uint32_t> words;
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
  Store(out, std::uint32_t{0});
  for (const auto& e : entries) Store(out, e.first);
  for (auto r : recordOf) Store(out, r);
  for (auto w : words) Store(out, w);
  out += pool.bytes();
  return out;
}

std::pair<std::unique_ptr<FrameTable>, Error> OpenFrameTable(std::string_view bytes) {
  if (bytes.size() < kHeaderSize || std::memcmp(bytes.data(), kMagic, sizeof kMagic) != 0) {
    return {nullptr, MakeError("frame table: bad header")};
  }
  auto count = Load<std::uint32_t>(bytes.data() + 8);
  auto words = Load<std::uint32_t>(bytes.data() + 12);
  auto pool = Load<std::uint32_t>(bytes.data() + 16);
  std::uint64_t need = kHeaderSize + std::uint64_t{count} * 12 + std::uint64_t{words} * 4 + pool;
  if (need != bytes.size()) return {nullptr, MakeError("frame table: sizes do not add up")};
  return {std::make_unique<TableView>(bytes, count, words, pool), nullptr};
}

std::pair<std::unique_ptr<FrameTable>, Error> MapFrameTable(const std::string& path) {
  Fd fd(open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) return {nullptr, MakeOsError("open", path, errno)};
  Elf64_Ehdr eh;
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
  if (names.sh_size > (1u << 20))
    return {nullptr, MakeError("frame table: section names too long")};
  std::string nameBytes(names.sh_size, '\0');
  if (!ReadAt(fd.get(), nameBytes.data(), nameBytes.size(), static_cast<off_t>(names.sh_offset))) {
    return {nullptr, MakeError("frame table: cannot read the section names of " + path)};
  }
  for (const auto& s : sections) {
    if (s.sh_name >= nameBytes.size() || s.sh_type == SHT_NOBITS) continue;
    if (std::string_view(nameBytes.c_str() + s.sh_name) != kFrameTableSection) continue;
    struct stat st;
    if (fstat(fd.get(), &st) != 0) return {nullptr, MakeOsError("stat", path, errno)};
    // Pages past the end of the file would fault when read.
    if (s.sh_offset > static_cast<std::uint64_t>(st.st_size) ||
        s.sh_size > static_cast<std::uint64_t>(st.st_size) - s.sh_offset) {
      return {nullptr, MakeError("frame table: section outside " + path)};
    }
    long page = sysconf(_SC_PAGESIZE);
    off_t start = static_cast<off_t>(s.sh_offset) & ~static_cast<off_t>(page - 1);
    size_t skip = s.sh_offset - static_cast<std::uint64_t>(start);
    size_t length = skip + s.sh_size;
    void* map = mmap(nullptr, length, PROT_READ, MAP_PRIVATE, fd.get(), start);
    if (map == MAP_FAILED) return {nullptr, MakeOsError("mmap", path, errno)};
    auto [view, err] = OpenFrameTable(std::string_view(static_cast<char*>(map) + skip, s.sh_size));
    if (err) {
      munmap(map, length);
      return {nullptr, err};
    }
    return {std::make_unique<MappedTable>(map, length, std::move(view)), nullptr};
  }
  return {nullptr, nullptr};
}

}  // namespace common::exception
