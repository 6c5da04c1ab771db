#pragma once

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
// WriteByteStream collects into memory, which cannot fail part-way; the code
// is kept for callers that match on it.
inline constexpr const char* kErrFlushData = "ErrFlushData";

// Documents nested deeper than this are refused as undecodable, so that no
// recursive reader or writer downstream can exhaust the stack.
inline constexpr int kMaxNestingDepth = 10000;

class DeserializerJSON {
 public:
  virtual ~DeserializerJSON() = default;
  // Reads the whole file (relative paths from the working directory) and
  // decodes its first JSON value into target.
  virtual Error ReadFile(const Target& target, const std::string& path) = 0;
  virtual Error ReadString(const Target& target, std::string_view text) = 0;
};

class SerializerJSON {
 public:
  virtual ~SerializerJSON() = default;
  virtual Error Write(io::Writer& stream, const Value& value) = 0;
  // The document with its closing newline.
  virtual std::pair<std::string, Error> WriteByteStream(const Value& value) = 0;
  // Replaces the file's content atomically: the new document is written to a
  // temporary file in the same directory, flushed to disk and renamed over
  // the old file, whose permission bits it keeps (a new file gets 0666 before
  // the umask). Readers see the old or the new document, never a part of one,
  // and a failed write leaves the old file as it was.
  virtual Error WriteFile(const std::string& path, const Value& value) = 0;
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
Error Deserialize(const Target& target, io::Reader& stream);

// Writes the value indented by three blanks per level, '<', '>' and '&'
// escaped, with one closing newline, in a single write.
Error Serialize(io::Writer& stream, const Value& value);

// The JSON text of value in the given layout (see Dump), without a newline.
// Fails for values that have no JSON form (a non-finite number, an unset level).
std::pair<std::string, Error> Marshal(const Value& value, int indent, bool escape_html);

// For an operating-system error: (true, "JSONFileNotFound") when the file does
// not exist, (true, "JSONFilePermissionDenied") when access was refused, and
// (false, "") for every other error or none.
std::pair<bool, std::string> GetOsErrorMessage(const Error& err);

}  // namespace common::json
