// Module common::json: JSON records (record.h), bounded reading and atomic
// writing of JSON files and streams, and the writer of JSON values in this
// system's layout (encode.h). It knows no configuration member (src/config).
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <limits>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "common/exception/error.h"
#include "common/io/stream.h"
#include "common/json/record.h"

namespace common::json {

using exception::Error;

// Codes of the coded errors this component returns; each error's message is
// its code, and the cause (reader, writer or operating-system error) is inside.
inline constexpr const char* kJSONNotAPointerOrNil = "JSONNotAPointerOrNil";
inline constexpr const char* kJSONInvalidStream = "JSONInvalidStream";
inline constexpr const char* kJSONFailedToDeserialize = "JSONFailedToDeserialize";
inline constexpr const char* kJSONEmptyFilePath = "JSONEmptyFilePath";
inline constexpr const char* kJSONFileNotFound = "JSONFileNotFound";
inline constexpr const char* kJSONFilePermissionDenied = "JSONFilePermissionDenied";
inline constexpr const char* kJSONInvalidFilePathOrUnableToRead =
    "JSONInvalidFilePathOrUnableToRead";
inline constexpr const char* kJSONBlankString = "JSONBlankString";
inline constexpr const char* kErrJSONFailedToSerialize = "ErrJSONFailedToSerialize";
inline constexpr const char* kErrJSONFileCreateError = "ErrJSONFileCreateError";

// Documents nested deeper than this (arrays and objects, the outermost
// counted) are refused as undecodable. No configuration comes near it, and it
// bounds what the written layout adds: each level indents every line within
// it by three more blanks, so depth multiplies a document's written size.
inline constexpr int kMaxNestingDepth = 64;

// Largest file ReadFile reads and WriteFile writes (the files are the
// configuration and the checksum record), so that every file this component
// writes can be read back and no read or write holds an unbounded buffer. A
// larger file is refused on its size before any of it is read; writing stops
// as soon as the text passes the limit.
inline constexpr size_t kMaxFileBytes = size_t{4} << 20;

// Input quoted in an error message (a token where parsing stopped, a key, a
// value) is cut to about this many bytes (common::runtime::util::Excerpt,
// which names the full length), short enough that the whole message still
// fits the excerpt an error response or a log line keeps of it.
inline constexpr size_t kMaxEchoBytes = 32;

// What a file operation does when the last component of its path is a
// symbolic link: follow it, or refuse the operation. Links in the directories
// above are followed either way.
enum class Links { kFollow, kRefuse };

class DeserializerJSON {
 public:
  virtual ~DeserializerJSON() = default;
  // Reads the whole file (relative paths from the working directory) and
  // decodes its first JSON value into target. With Links::kRefuse a symbolic
  // link is not opened: "JSONInvalidFilePathOrUnableToRead". The open does
  // not block and what it opened is checked: anything but a regular file (a
  // FIFO, a device, a directory), or a file larger than kMaxFileBytes, gives
  // the same code without being read.
  [[nodiscard]] virtual Error ReadFile(const Target& target, const std::string& path,
                                       Links links) = 0;
  [[nodiscard]] Error ReadFile(const Target& target, const std::string& path) {
    return ReadFile(target, path, Links::kFollow);
  }
  [[nodiscard]] virtual Error ReadString(const Target& target, std::string_view text) = 0;
};

class SerializerJSON {
 public:
  virtual ~SerializerJSON() = default;
  [[nodiscard]] virtual Error Write(io::Writer& stream, const Value& value) = 0;
  // The document with its closing newline.
  [[nodiscard]] virtual std::pair<std::string, Error> WriteByteStream(const Value& value) = 0;
  // Replaces the file's content atomically: the new document is written to a
  // temporary file ".<name>.tmp-XXXXXX" in the same directory, flushed to
  // disk and renamed over the old file, whose permission bits it keeps, and
  // whose owner and group it keeps where the process may set them (a new file
  // gets 0666 before the umask and the process's owner). Readers see the old
  // or the new document, never a part of one, and a failed write leaves the
  // old file as it was. With Links::kFollow a symbolic link stays a link and
  // the file it names is replaced (the temporary file lies beside that file);
  // with Links::kRefuse a link is refused with "ErrJSONFileCreateError" and
  // left as it is. A document whose text would be larger than kMaxFileBytes
  // is refused with "ErrJSONFailedToSerialize" (IsOverSizeLimit tells it
  // apart) and the file is left as it was; the text is not built beyond the
  // limit.
  //
  // Once the new document is on disk, before_replace, when given, runs: an
  // error from it refuses the replacement, comes back unchanged, and leaves
  // the old file as it is and no temporary file behind. Then the owner, group
  // and mode are looked at again and those the file has right before the
  // rename are taken, so a chown or chmod made while the document was
  // written is kept, never undone.
  [[nodiscard]] virtual Error WriteFile(const std::string& path, const Value& value, Links links,
                                        const std::function<Error()>& before_replace) = 0;
  [[nodiscard]] Error WriteFile(const std::string& path, const Value& value, Links links) {
    return WriteFile(path, value, links, {});
  }
  [[nodiscard]] Error WriteFile(const std::string& path, const Value& value) {
    return WriteFile(path, value, Links::kFollow, {});
  }
  // Removes the temporary files that WriteFile calls for path (with the same
  // links rule) left behind when they were killed: regular files named as
  // WriteFile names them for that path, last modified at least min_age ago.
  // Best effort; returns how many it removed. Only a caller that knows no
  // other writer of path is at work may pass a min_age of zero.
  virtual int RemoveTempFiles(const std::string& path, Links links,
                              std::chrono::seconds min_age) = 0;
};

// Both implementations are stateless; the instances are shared.
class FactoryJSONImpl {
 public:
  std::shared_ptr<DeserializerJSON> GetDeserializerJSON() const;
  std::shared_ptr<SerializerJSON> GetSerializerJSON() const;
};

// Decodes the first JSON value of stream into target; whatever follows it is
// not read. Decoding is lenient: members are matched to fields by key, exactly
// or else ignoring ASCII letter case; unknown members are skipped; a member of
// the wrong JSON type is skipped and the first such mismatch is returned at the
// end as "JSONFailedToDeserialize", with everything else filled in; a value an
// instant rejects stops decoding at that member. A document that is null, or
// a null member, leaves the target (or field) as it was, except that null
// empties a map and is read as a level token.
[[nodiscard]] Error Deserialize(const Target& target, io::Reader& stream);

// Deserialize over text in memory.
Error DecodeText(const Target& target, std::string_view text);

// Parses text as exactly one JSON document (white space around it allowed)
// into out, nesting at most max_depth arrays and objects, in time linear in
// the text. Whole numbers keep their exact value (uint64_t when not negative,
// else int64_t); numbers with a fraction or an exponent, or beyond 64 bits,
// become doubles. A failure leaves out null and returns the parser's message, or
// "exceeded max depth". With max_written, a document whose text in the written
// layout (see Serialize) would certainly be longer than that is refused as
// soon as parsing shows it (IsOverSizeLimit), before its whole tree is built;
// a key repeated within an object counts each time.
[[nodiscard]] Error ParseDocument(std::string_view text, int max_depth, nlohmann::json& out,
                                  size_t max_written = std::numeric_limits<size_t>::max());

// Empties doc from its leaves up and leaves it null. nlohmann's own teardown
// first moves every element of a container onto a stack of its own, which for
// a document of many small members costs more than parsing it did.
void Release(nlohmann::json& doc);

// Decodes a parsed document into target with the rules of Deserialize, and
// returns the reader's own error (not wrapped in "JSONFailedToDeserialize").
// A record decoded this way sees the object's members in key order.
[[nodiscard]] Error DecodeDocument(const Target& target, const nlohmann::json& doc);

// Writes the value indented by three blanks per level, '<', '>' and '&'
// escaped, with one closing newline, in a single write.
[[nodiscard]] Error Serialize(io::Writer& stream, const Value& value);

// The JSON text of value in the given layout (see Dump), without a newline.
// Fails for values that have no JSON form (a non-finite number, an unset level),
// and for text that would be longer than max_bytes, which stops as soon as it
// passes that (IsOverSizeLimit).
[[nodiscard]] std::pair<std::string, Error> Marshal(
    const Value& value, int indent, bool escape_html,
    size_t max_bytes = std::numeric_limits<size_t>::max());

// The refusal of a document whose text passes a size limit of limit bytes.
Error OverSizeLimitError(size_t limit);

// Whether err, or the error inside it, is the refusal of a document whose text
// passes a size limit.
bool IsOverSizeLimit(const Error& err);

// The code that names an operating-system error, when it has one.
struct OsErrorCode {
  bool Known = false;
  std::string Code;
};

// For an operating-system error: {true, "JSONFileNotFound"} when the file does
// not exist, {true, "JSONFilePermissionDenied"} when access was refused, and
// {false, ""} for every other error or none.
OsErrorCode GetOsErrorMessage(const Error& err);

}  // namespace common::json
