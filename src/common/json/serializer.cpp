#include "common/json/serializer.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <random>

#include <nlohmann/json.hpp>

#include "common/exception/exception.h"
#include "common/io/fd.h"
#include "common/json/encode.h"
#include "common/runtime/util/format.h"

namespace common::json {
namespace {

using exception::MakeError;
using exception::MakeOsError;
using exception::New;
using Node = nlohmann::ordered_json;

// ---- values to JSON ----

template <class BasicJson>
Error CheckFinite(const BasicJson& v) {
  if (v.is_number_float() && !std::isfinite(v.template get<double>())) {
    return runtime::util::Errorf("json: unsupported value: %v", {v.template get<double>()});
  }
  if (v.is_structured()) {
    for (const auto& e : v) {
      if (Error err = CheckFinite(e)) return err;
    }
  }
  return nullptr;
}

Error RecordToNode(const Record& rec, Node& out) {
  out = Node::object();
  for (const Field& f : rec.fields()) {
    Node& member = out[f.key()];
    switch (f.kind()) {
      case Field::Kind::kString:
        member = *static_cast<const std::string*>(f.target());
        break;
      case Field::Kind::kInt:
        member = *static_cast<const int64_t*>(f.target());
        break;
      case Field::Kind::kBool:
        member = *static_cast<const bool*>(f.target());
        break;
      case Field::Kind::kStringList: {
        member = Node::array();
        for (const std::string& item : *static_cast<const std::vector<std::string>*>(f.target()))
          member.push_back(item);
        break;
      }
      case Field::Kind::kInstant:
        member = runtime::util::FormatRFC3339Nano(
            *static_cast<const runtime::util::Instant*>(f.target()));
        break;
      case Field::Kind::kLevel: {
        // A level is written as its JSON form; an unset level has none.
        const auto& level = *static_cast<const runtime::logger::LogLevel*>(f.target());
        Node token = Node::parse(level.value, nullptr, false);
        if (!token.is_string()) {
          return runtime::util::Errorf("json: level of field %s has no JSON form", {f.key()});
        }
        member = std::move(token);
        break;
      }
      case Field::Kind::kStringMap: {
        member = Node::object();
        for (const auto& [k, v] :
             *static_cast<const std::map<std::string, std::string>*>(f.target())) {
          member[k] = v;
        }
        break;
      }
      case Field::Kind::kObject:
        if (Error err = RecordToNode(f.members(), member)) return err;
        break;
    }
  }
  return nullptr;
}

// ---- files ----

// The plain error of an open that met a symbolic link it must not follow.
Error LinkRefused(const char* op, const std::string& path) {
  return MakeError(std::string(op) + " " + path + ": refusing to follow a symbolic link");
}

// The refusal of a document whose text passes a size limit.
class OverSizeLimit : public exception::ErrorBase {
 public:
  explicit OverSizeLimit(size_t limit) : limit_(limit) {}
  std::string Message() const override {
    return "json: the document's text is larger than the limit of " + std::to_string(limit_) +
           " bytes";
  }

 private:
  size_t limit_;
};

// O_NONBLOCK: a FIFO or device at the path must not stall the open; what was
// opened is then judged on the descriptor, so nothing can be swapped in
// between, and a file too large is refused on its size without reading it.
Error ReadWholeFile(const std::string& path, Links links, std::string& out) {
  int flags = O_RDONLY | O_CLOEXEC | O_NONBLOCK | (links == Links::kRefuse ? O_NOFOLLOW : 0);
  io::Fd fd(::open(path.c_str(), flags));
  if (fd.get() < 0) {
    int e = errno;
    struct stat st {};
    if (e == ELOOP && links == Links::kRefuse && ::lstat(path.c_str(), &st) == 0 &&
        S_ISLNK(st.st_mode)) {
      return LinkRefused("open", path);
    }
    return MakeOsError("open", path, e);
  }
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return MakeOsError("stat", path, errno);
  if (S_ISDIR(st.st_mode)) return MakeOsError("read", path, EISDIR);
  if (!S_ISREG(st.st_mode)) return MakeError("read " + path + ": not a regular file");
  if (static_cast<uint64_t>(st.st_size) > kMaxFileBytes) {
    return runtime::util::Errorf(
        "read %s: file of %d bytes is larger than the limit of %d bytes",
        {path, static_cast<int64_t>(st.st_size), static_cast<int64_t>(kMaxFileBytes)});
  }
  // The size may still grow while it is read: the cap holds whatever it says.
  if (Error err = io::ReadFile(fd.get(), kMaxFileBytes + 1, out, path)) return err;
  if (out.size() > kMaxFileBytes) {
    return runtime::util::Errorf("read %s: file larger than the limit of %d bytes",
                                 {path, static_cast<int64_t>(kMaxFileBytes)});
  }
  return nullptr;
}

// The file a write really replaces: with kFollow the target of a symbolic
// link, so the link stays a link; with kRefuse the path itself.
std::string ResolveTarget(const std::string& path, Links links) {
  if (links == Links::kRefuse) return path;
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return path;
  char* real = ::realpath(path.c_str(), nullptr);
  if (real == nullptr) return path;
  std::string out = real;
  std::free(real);
  return out;
}

struct SplitPath {
  std::string dir;   // with its closing '/', or "" for the working directory
  std::string base;  // the last component
};

SplitPath Split(const std::string& path) {
  auto slash = path.find_last_of('/');
  if (slash == std::string::npos) return {"", path};
  return {path.substr(0, slash + 1), path.substr(slash + 1)};
}

// Temporary files are ".<name>.tmp-" and this many letters or digits, so the
// leftovers of one target are told apart from everything else in the directory.
constexpr size_t kTempSuffixLength = 6;
constexpr char kTempAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";

std::string TempPrefix(const std::string& base) { return "." + base + ".tmp-"; }

bool IsTempName(std::string_view name, const std::string& prefix) {
  if (name.size() != prefix.size() + kTempSuffixLength || name.substr(0, prefix.size()) != prefix)
    return false;
  for (char c : name.substr(prefix.size())) {
    if (!std::isalnum(static_cast<unsigned char>(c))) return false;
  }
  return true;
}

std::string TempName(const std::string& path) {
  // One generator per thread: the component keeps no shared state.
  thread_local std::mt19937_64 rng{std::random_device{}() ^ static_cast<uint64_t>(::getpid())};
  SplitPath p = Split(path);
  std::string name = p.dir + TempPrefix(p.base);
  std::uniform_int_distribution<size_t> pick(0, sizeof kTempAlphabet - 2);
  for (size_t i = 0; i < kTempSuffixLength; ++i) name += kTempAlphabet[pick(rng)];
  return name;
}

void SyncDirectory(const std::string& path) {
  auto slash = path.find_last_of('/');
  std::string dir = slash == std::string::npos ? "." : (slash == 0 ? "/" : path.substr(0, slash));
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  ::fsync(fd);  // best effort: the rename itself has already happened
  ::close(fd);
}

// Gives the new file the old one's owner and group. Only a privileged process
// may give a file away, so EPERM keeps the process's own owner, and then the
// group alone is tried (an owner may pass a file to a group of its own).
// EINVAL: an id with no mapping in this user namespace.
Error KeepOwner(int fd, const struct stat& old, const std::string& tmp) {
  if (::fchown(fd, old.st_uid, old.st_gid) == 0) return nullptr;
  if (errno == EPERM) {
    if (::fchown(fd, static_cast<uid_t>(-1), old.st_gid) == 0 || errno == EPERM || errno == EINVAL)
      return nullptr;
  } else if (errno == EINVAL) {
    return nullptr;
  }
  return MakeOsError("chown", tmp, errno);
}

// Gives the temporary file the owner, group and permission bits of st.
Error TakeOwnerAndMode(int fd, const struct stat& st, const std::string& tmp) {
  // Owner first: a change of owner may clear the set-id bits that the mode restores.
  if (Error err = KeepOwner(fd, st, tmp)) return err;
  if (::fchmod(fd, st.st_mode & 07777) != 0) return MakeOsError("chmod", tmp, errno);
  return nullptr;
}

// Replaces the file at path with data through a flushed temporary file.
Error ReplaceFile(const std::string& requested, std::string_view data, Links links,
                  const std::function<Error()>& before_replace) {
  std::string path = ResolveTarget(requested, links);
  struct stat old {};
  bool exists = ::lstat(path.c_str(), &old) == 0;
  if (exists && S_ISLNK(old.st_mode)) {
    if (links == Links::kRefuse) return New(kErrJSONFileCreateError, LinkRefused("open", path));
    // A link whose target is missing: the write replaces the link itself, as
    // a rename over it does.
  }
  if (exists && S_ISDIR(old.st_mode)) {
    return New(kErrJSONFileCreateError, MakeOsError("open", requested, EISDIR));
  }
  std::string tmp;
  int fd = -1;
  for (int attempt = 0; attempt < 100 && fd < 0; ++attempt) {
    tmp = TempName(path);
    fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0666);
    if (fd < 0 && errno != EEXIST && errno != EINTR) break;
  }
  if (fd < 0) return New(kErrJSONFileCreateError, MakeOsError("open", tmp, errno));
  auto fail = [&](const char* code, Error err) {
    if (fd >= 0) ::close(fd);
    ::unlink(tmp.c_str());
    return New(code, std::move(err));
  };
  // Taken before the document is written, so that it is never readable more
  // widely than the file it replaces.
  if (exists && S_ISREG(old.st_mode)) {
    if (Error err = TakeOwnerAndMode(fd, old, tmp)) return fail(kErrJSONFileCreateError, err);
  }
  if (Error err = io::WriteAll(fd, data, tmp)) return fail(kErrJSONFailedToSerialize, err);
  if (::fsync(fd) != 0) return fail(kErrJSONFailedToSerialize, MakeOsError("sync", tmp, errno));
  if (before_replace) {
    if (Error err = before_replace()) {
      ::close(fd);
      ::unlink(tmp.c_str());
      return err;
    }
  }
  // The file's owner and mode as they are now win over those it had when the
  // write began: an operator's chown or chmod made meanwhile is kept.
  struct stat now {};
  if (::lstat(path.c_str(), &now) == 0 && S_ISREG(now.st_mode) &&
      (!exists || now.st_uid != old.st_uid || now.st_gid != old.st_gid ||
       now.st_mode != old.st_mode)) {
    if (Error err = TakeOwnerAndMode(fd, now, tmp)) return fail(kErrJSONFileCreateError, err);
  }
  int rc = ::close(fd);
  fd = -1;
  if (rc != 0) return fail(kErrJSONFailedToSerialize, MakeOsError("close", tmp, errno));
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    return fail(kErrJSONFileCreateError, MakeOsError("rename", path, errno));
  }
  SyncDirectory(path);
  return nullptr;
}

int RemoveTemps(const std::string& requested, Links links, std::chrono::seconds min_age) {
  SplitPath p = Split(ResolveTarget(requested, links));
  const std::string prefix = TempPrefix(p.base);
  DIR* dir = ::opendir(p.dir.empty() ? "." : p.dir.c_str());
  if (dir == nullptr) return 0;
  const auto now = std::chrono::system_clock::now();
  int removed = 0;
  while (const struct dirent* entry = ::readdir(dir)) {
    if (!IsTempName(entry->d_name, prefix)) continue;
    struct stat st {};
    if (::fstatat(::dirfd(dir), entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0 ||
        !S_ISREG(st.st_mode)) {
      continue;
    }
    auto modified = std::chrono::system_clock::time_point(
        std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec));
    if (now - modified < min_age) continue;
    if (::unlinkat(::dirfd(dir), entry->d_name, 0) == 0) ++removed;
  }
  ::closedir(dir);
  return removed;
}

// ---- the interfaces ----

class deserializerJSONImpl : public DeserializerJSON {
 public:
  using DeserializerJSON::ReadFile;
  Error ReadFile(const Target& target, const std::string& path, Links links) override {
    if (path.empty()) return New(kJSONEmptyFilePath);
    std::string bytes;
    if (Error err = ReadWholeFile(path, links, bytes)) {
      OsErrorCode os = GetOsErrorMessage(err);
      return New(os.Known ? os.Code : kJSONInvalidFilePathOrUnableToRead, err);
    }
    return DecodeText(target, bytes);
  }

  Error ReadString(const Target& target, std::string_view text) override {
    if (text.empty()) return New(kJSONBlankString);
    return DecodeText(target, text);
  }
};

class serializerJSONImpl : public SerializerJSON {
 public:
  Error Write(io::Writer& stream, const Value& value) override { return Serialize(stream, value); }

  std::pair<std::string, Error> WriteByteStream(const Value& value) override {
    io::StringWriter buffer;
    if (Error err = Serialize(buffer, value)) return {{}, err};
    return {std::move(buffer.str()), nullptr};
  }

  using SerializerJSON::WriteFile;
  Error WriteFile(const std::string& path, const Value& value, Links links,
                  const std::function<Error()>& before_replace) override {
    if (path.empty()) return New(kJSONEmptyFilePath);
    auto [text, err] = Marshal(value, 3, true, kMaxFileBytes);
    if (err) return New(kErrJSONFailedToSerialize, err);
    text += '\n';
    if (text.size() > kMaxFileBytes) {
      return New(kErrJSONFailedToSerialize, OverSizeLimitError(kMaxFileBytes));
    }
    return ReplaceFile(path, text, links, before_replace);
  }

  int RemoveTempFiles(const std::string& path, Links links, std::chrono::seconds min_age) override {
    if (path.empty()) return 0;
    return RemoveTemps(path, links, min_age);
  }
};

}  // namespace

std::shared_ptr<DeserializerJSON> FactoryJSONImpl::GetDeserializerJSON() const {
  static const auto instance = std::make_shared<deserializerJSONImpl>();
  return instance;
}

std::shared_ptr<SerializerJSON> FactoryJSONImpl::GetSerializerJSON() const {
  static const auto instance = std::make_shared<serializerJSONImpl>();
  return instance;
}

std::pair<std::string, Error> Marshal(const Value& value, int indent, bool escape_html,
                                      size_t max_bytes) {
  auto within = [&](const auto& json) -> std::pair<std::string, Error> {
    if (Error err = CheckFinite(json)) return {{}, err};
    std::string text;
    if (!DumpWithin(json, indent, escape_html, max_bytes, text)) {
      return {{}, OverSizeLimitError(max_bytes)};
    }
    return {std::move(text), nullptr};
  };
  try {
    switch (value.kind()) {
      case Value::Kind::kJSON:
        return within(*value.json());
      case Value::Kind::kOrderedJSON:
        return within(*value.ordered());
      case Value::Kind::kRecord: {
        Node node;
        if (Error err = RecordToNode(value.record(), node)) return {{}, err};
        return within(node);
      }
    }
  } catch (const std::exception& e) {
    return {{}, MakeError(e.what())};
  }
  return {{}, MakeError("json: unknown value")};
}

Error OverSizeLimitError(size_t limit) { return std::make_shared<OverSizeLimit>(limit); }

bool IsOverSizeLimit(const Error& err) {
  if (dynamic_cast<const OverSizeLimit*>(err.get()) != nullptr) return true;
  const auto* coded = dynamic_cast<const exception::Exception*>(err.get());
  return coded != nullptr && IsOverSizeLimit(coded->GetInnerError());
}

Error Serialize(io::Writer& stream, const Value& value) {
  auto [text, err] = Marshal(value, 3, true);
  if (err) return New(kErrJSONFailedToSerialize, err);
  text += '\n';
  if (Error werr = stream.Write(text)) return New(kErrJSONFailedToSerialize, werr);
  return nullptr;
}

OsErrorCode GetOsErrorMessage(const Error& err) {
  const auto* os = dynamic_cast<const exception::OsError*>(err.get());
  if (os == nullptr) return {false, ""};
  if (os->Errno() == ENOENT) return {true, kJSONFileNotFound};
  if (os->Errno() == EACCES || os->Errno() == EPERM) return {true, kJSONFilePermissionDenied};
  return {false, ""};
}

}  // namespace common::json
