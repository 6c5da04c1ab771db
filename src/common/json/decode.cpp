// Reading side of the JSON component: the streaming look-ahead, the bounded
// document parser and the lenient rules that fill records and maps.
#include <cstdint>
#include <istream>
#include <limits>
#include <streambuf>
#include <type_traits>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/exception/exception.h"
#include "common/json/encode.h"
#include "common/json/serializer.h"
#include "common/runtime/util/format.h"
#include "common/runtime/util/text.h"

namespace common::json {
namespace {

using exception::MakeError;
using exception::New;
using runtime::util::Errorf;

// A std::streambuf over an io::Reader, so the parser pulls only as many bytes
// as the first value needs. A read error ends the stream and is kept.
class ReaderBuf : public std::streambuf {
 public:
  explicit ReaderBuf(io::Reader& r) : reader_(r) {}
  const Error& error() const { return error_; }

 protected:
  int_type underflow() override {
    if (gptr() < egptr()) return traits_type::to_int_type(*gptr());
    if (done_) return traits_type::eof();
    size_t got = 0;
    Error err = reader_.Read(buf_, sizeof buf_, got);
    if (err) {
      error_ = std::move(err);
      done_ = true;
    } else if (got == 0) {
      done_ = true;
    }
    if (got == 0) return traits_type::eof();
    setg(buf_, buf_, buf_ + got);
    return traits_type::to_int_type(*gptr());
  }

 private:
  io::Reader& reader_;
  Error error_;
  bool done_ = false;
  char buf_[4096];
};

bool IsJSONSpace(int c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// Builds the document tree like nlohmann's own DOM builder, in one pass that
// never revisits a finished container, but refuses nesting beyond max_depth
// and keeps the parser's message. Whole numbers stay integers: signed, or
// unsigned above the signed range.
//
// With max_written it also counts, from below, the text the document takes in
// the written layout (each member and element on a line of its own, indented
// by three blanks per level) and stops as soon as that passes max_written: a
// document whose text cannot fit is refused before its whole tree is built,
// which for small values deep down would be many times the input. The count
// takes every value as written, so a key repeated within one object (whose
// earlier value the tree drops) counts twice.
template <class BasicJson>
class BoundedSax {
 public:
  using number_integer_t = typename BasicJson::number_integer_t;
  using number_unsigned_t = typename BasicJson::number_unsigned_t;
  using number_float_t = typename BasicJson::number_float_t;
  using string_t = typename BasicJson::string_t;
  using binary_t = typename BasicJson::binary_t;

  BoundedSax(BasicJson& root, int max_depth,
             size_t max_written = std::numeric_limits<size_t>::max())
      : dom_(root, false), max_depth_(max_depth), max_written_(max_written) {}

  bool null() { return Written(4) && dom_.null(); }
  bool boolean(bool v) { return Written(v ? 4 : 5) && dom_.boolean(v); }
  bool number_integer(number_integer_t v) { return Written(1) && dom_.number_integer(v); }
  bool number_unsigned(number_unsigned_t v) { return Written(1) && dom_.number_unsigned(v); }
  bool number_float(number_float_t v, const string_t& s) {
    return Written(1) && dom_.number_float(v, s);
  }
  bool string(string_t& v) { return Written(v.size() + 2) && dom_.string(v); }
  bool binary(binary_t& v) { return dom_.binary(v); }
  bool start_object(std::size_t n) { return Written(2) && Enter() && dom_.start_object(n); }
  // A member: on a line of its own, its key quoted, then a colon and a blank;
  // its value follows on the same line.
  bool key(string_t& v) {
    after_key_ = true;
    return Add(1 + 3 * static_cast<size_t>(depth_) + v.size() + 4) && dom_.key(v);
  }
  bool end_object() {
    --depth_;
    return dom_.end_object();
  }
  bool start_array(std::size_t n) { return Written(2) && Enter() && dom_.start_array(n); }
  bool end_array() {
    --depth_;
    return dom_.end_array();
  }
  // The message names the token where parsing stopped; a token can be most
  // of the input (an unterminated string), so only an excerpt of it is kept.
  bool parse_error(std::size_t, const std::string& last_token,
                   const nlohmann::detail::exception& ex) {
    message_ = ex.what();
    if (last_token.size() > kMaxEchoBytes) {
      if (size_t at = message_.rfind(last_token); at != std::string::npos) {
        message_.replace(at, last_token.size(), runtime::util::Excerpt(last_token, kMaxEchoBytes));
      }
    }
    return false;
  }

  const std::string& message() const { return message_; }
  // Whether parsing stopped because the written text passes max_written.
  bool over_written() const { return over_written_; }

 private:
  bool Enter() {
    if (++depth_ <= max_depth_) return true;
    message_ = "exceeded max depth";
    return false;
  }
  // A value of at least token bytes: on a line of its own (a line break and
  // the indentation of its depth) unless it follows its key, then a comma or
  // the line break before its container's end.
  bool Written(size_t token) {
    const size_t line = after_key_ || depth_ == 0 ? 0 : 1 + 3 * static_cast<size_t>(depth_);
    after_key_ = false;
    return Add(line + token + 1);
  }
  bool Add(size_t bytes) {
    written_ += bytes;
    if (written_ <= max_written_) return true;
    over_written_ = true;
    message_ = "written text larger than the limit";
    return false;
  }

  nlohmann::detail::json_sax_dom_parser<BasicJson> dom_;
  int max_depth_;
  int depth_ = 0;
  size_t max_written_;
  size_t written_ = 0;
  bool after_key_ = false;
  bool over_written_ = false;
  std::string message_;
};

bool StartsNoValue(int c) { return c == std::char_traits<char>::eof() || c == ']' || c == '}'; }

// Parses the first JSON value of text, as ParseFirstValue does for a stream,
// but straight from memory: no stream, and so no locale, is set up.
template <class BasicJson>
Error ParseFirstValueOf(std::string_view text, BasicJson& doc) {
  size_t start = 0;
  while (start < text.size() && IsJSONSpace(static_cast<unsigned char>(text[start]))) ++start;
  if (StartsNoValue(start < text.size() ? std::char_traits<char>::to_int_type(text[start])
                                        : std::char_traits<char>::eof())) {
    return New(kJSONInvalidStream);
  }
  BoundedSax<BasicJson> sax(doc, kMaxNestingDepth);
  bool ok = BasicJson::sax_parse(text.begin() + start, text.end(), &sax,
                                 nlohmann::detail::input_format_t::json, /*strict=*/false);
  if (ok) return nullptr;
  doc = nullptr;
  return New(kJSONFailedToDeserialize, MakeError(sax.message()));
}

// Parses the first JSON value of the stream. Returns the coded error of a
// failure (JSONInvalidStream before the first value, JSONFailedToDeserialize
// after it).
template <class BasicJson>
Error ParseFirstValue(io::Reader& stream, BasicJson& doc) {
  ReaderBuf buf(stream);
  int c = buf.sgetc();
  while (c != std::char_traits<char>::eof() && IsJSONSpace(c)) c = buf.snextc();
  if (StartsNoValue(c)) return New(kJSONInvalidStream);
  std::istream in(&buf);
  BoundedSax<BasicJson> sax(doc, kMaxNestingDepth);
  bool ok = BasicJson::sax_parse(in, &sax, nlohmann::detail::input_format_t::json,
                                 /*strict=*/false);
  if (ok) return nullptr;
  doc = nullptr;
  if (buf.error()) return New(kJSONFailedToDeserialize, buf.error());
  return New(kJSONFailedToDeserialize, MakeError(sax.message()));
}

using Node = nlohmann::ordered_json;

template <class Json>
const char* TypeName(const Json& v) {
  switch (v.type()) {
    case Json::value_t::object:
      return "object";
    case Json::value_t::array:
      return "array";
    case Json::value_t::string:
      return "string";
    case Json::value_t::boolean:
      return "bool";
    case Json::value_t::null:
      return "null";
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned:
    case Json::value_t::number_float:
      return "number";
    default:
      return "value";
  }
}

// The JSON type of a value as a mismatch message names it; numbers show their text.
template <class Json>
std::string Describing(const Json& v) {
  if (v.is_number()) return "number " + Dump(v, 0, false);
  return TypeName(v);
}

const Field* FindField(const Record& rec, std::string_view key) {
  for (const Field& f : rec.fields()) {
    if (f.key() == key) return &f;
  }
  for (const Field& f : rec.fields()) {
    if (runtime::util::EqualFoldASCII(f.key(), key)) return &f;
  }
  return nullptr;
}

// Applies the reading rules. A type mismatch is remembered (the first one
// only) and decoding goes on; an error returned from a function stops it.
template <class Json>
class Decoder {
 public:
  Error Finish() { return mismatch_; }

  Error DecodeRecord(const Json& v, const Record& rec, const std::string& path) {
    if (v.is_null()) return nullptr;
    if (!v.is_object()) {
      if (path.empty()) {
        if (!mismatch_)
          mismatch_ = Errorf("json: cannot unmarshal %s into a record", {Describing(v)});
      } else {
        Mismatch(v, path, "object");
      }
      return nullptr;
    }
    for (auto it = v.begin(); it != v.end(); ++it) {
      const Field* f = FindField(rec, it.key());
      if (f == nullptr) continue;
      if (Error stop =
              DecodeField(it.value(), *f, path.empty() ? f->key() : path + "." + f->key())) {
        return stop;
      }
    }
    return nullptr;
  }

 private:
  void Mismatch(const Json& v, const std::string& field, const char* want) {
    if (mismatch_) return;
    mismatch_ =
        Errorf("json: cannot unmarshal %s into field %s of type %s", {Describing(v), field, want});
  }

  Error DecodeField(const Json& v, const Field& f, const std::string& path) {
    switch (f.kind()) {
      case Field::Kind::kString:
        if (v.is_string()) {
          *static_cast<std::string*>(f.target()) = v.template get_ref<const std::string&>();
        } else if (!v.is_null()) {
          Mismatch(v, path, "string");
        }
        return nullptr;
      case Field::Kind::kInt:
        DecodeInt(v, f, path);
        return nullptr;
      case Field::Kind::kBool:
        if (v.is_boolean()) {
          *static_cast<bool*>(f.target()) = v.template get<bool>();
          return nullptr;
        }
        if (f.closed()) {
          *static_cast<bool*>(f.target()) = false;
          Mismatch(v, path, "bool");
        } else if (!v.is_null()) {
          Mismatch(v, path, "bool");
        }
        return nullptr;
      case Field::Kind::kStringList:
        DecodeStringList(v, f, path);
        return nullptr;
      case Field::Kind::kInstant:
        return DecodeInstant(v, static_cast<runtime::util::Instant*>(f.target()));
      case Field::Kind::kLevel: {
        // A level is a JSON text like every other text member: another type
        // is a mismatch, not a level. null, and an unknown name within a
        // text, read as INFO (ParseLevelToken, the string re-quoted as written).
        if (v.is_null()) {
          *static_cast<runtime::logger::LogLevel*>(f.target()) = runtime::logger::INFO();
          return nullptr;
        }
        if (!v.is_string()) {
          Mismatch(v, path, "string");
          return nullptr;
        }
        std::string raw;
        AppendString(raw, v.template get_ref<const std::string&>(), false);
        *static_cast<runtime::logger::LogLevel*>(f.target()) =
            runtime::logger::ParseLevelToken(raw);
        return nullptr;
      }
      case Field::Kind::kStringMap:
        DecodeStringMap(v, static_cast<std::map<std::string, std::string>*>(f.target()), path);
        return nullptr;
      case Field::Kind::kObject:
        return DecodeRecord(v, f.members(), path);
    }
    return nullptr;
  }

  void DecodeInt(const Json& v, const Field& f, const std::string& path) {
    if (v.is_null()) return;
    int64_t n = 0;
    if (v.is_number_integer() && !v.is_number_unsigned()) {
      n = v.template get<int64_t>();
    } else if (v.is_number_unsigned() &&
               v.template get<uint64_t>() <=
                   static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
      n = static_cast<int64_t>(v.template get<uint64_t>());
    } else {
      // Fractions, exponents and numbers beyond 64 bits parse as floating values.
      Mismatch(v, path, "int64");
      return;
    }
    if (n > f.max()) {
      if (!mismatch_) {
        mismatch_ =
            Errorf("json: number %d of field %s is above its limit of %d", {n, path, f.max()});
      }
      return;
    }
    *static_cast<int64_t*>(f.target()) = n;
  }

  Error DecodeInstant(const Json& v, runtime::util::Instant* out) {
    if (v.is_null()) return nullptr;
    if (!v.is_string()) return MakeError("Time.UnmarshalJSON: input is not a JSON string");
    const std::string& text = v.template get_ref<const std::string&>();
    runtime::util::Instant t;
    if (!runtime::util::ParseRFC3339(text, t)) {
      return Errorf("parsing time %s as RFC 3339: cannot parse",
                    {runtime::util::Excerpt(Dump(v, 0, false), kMaxEchoBytes)});
    }
    *out = t;
    return nullptr;
  }

  // The list changes only when every element is a string: a half-read list
  // of administrator groups would silently drop some.
  // A list beyond its caps is refused whole, for the same reason.
  void DecodeStringList(const Json& v, const Field& f, const std::string& path) {
    if (v.is_null()) return;
    if (!v.is_array()) {
      Mismatch(v, path, "[]string");
      return;
    }
    if (v.size() > f.max_items()) {
      if (!mismatch_) {
        mismatch_ =
            Errorf("json: list %s of %d strings is above its limit of %d strings",
                   {path, static_cast<uint64_t>(v.size()), static_cast<uint64_t>(f.max_items())});
      }
      return;
    }
    std::vector<std::string> items;
    items.reserve(v.size());
    size_t bytes = 0;
    for (size_t i = 0; i < v.size(); ++i) {
      if (!v[i].is_string()) {
        Mismatch(v[i], path + "[" + std::to_string(i) + "]", "string");
        return;
      }
      items.push_back(v[i].template get_ref<const std::string&>());
      bytes += items.back().size();
    }
    if (bytes > f.max_bytes()) {
      if (!mismatch_) {
        mismatch_ =
            Errorf("json: list %s of %d bytes is above its limit of %d bytes",
                   {path, static_cast<uint64_t>(bytes), static_cast<uint64_t>(f.max_bytes())});
      }
      return;
    }
    *static_cast<std::vector<std::string>*>(f.target()) = std::move(items);
  }

  void DecodeStringMap(const Json& v, std::map<std::string, std::string>* out,
                       const std::string& path) {
    if (v.is_null()) {
      out->clear();
      return;
    }
    if (!v.is_object()) {
      Mismatch(v, path, "map[string]string");
      return;
    }
    for (auto it = v.begin(); it != v.end(); ++it) {
      if (it.value().is_string()) {
        (*out)[it.key()] = it.value().template get_ref<const std::string&>();
      } else if (!it.value().is_null()) {
        Mismatch(it.value(), path + "." + runtime::util::Excerpt(it.key(), kMaxEchoBytes),
                 "string");
      }
    }
  }

  Error mismatch_;
};

// Adds the members of doc to target; a document that is not an object (or
// null) is refused with the reader's error.
template <class Doc>
Error DecodeMap(Doc&& doc, nlohmann::json& target) {
  if (doc.is_null()) return nullptr;
  if (!doc.is_object()) return Errorf("json: cannot unmarshal %s into a map", {doc.type_name()});
  if (!target.is_object()) target = nlohmann::json::object();
  for (auto it = doc.begin(); it != doc.end(); ++it) {
    if constexpr (std::is_lvalue_reference_v<Doc>) {
      target[it.key()] = it.value();
    } else {
      target[it.key()] = std::move(it.value());
    }
  }
  return nullptr;
}

// nlohmann prefixes its messages with an internal id ("[json.exception.x.y] ").
std::string ParserMessage(const std::string& what) {
  if (!what.empty() && what[0] == '[') {
    if (size_t end = what.find("] "); end != std::string::npos) return what.substr(end + 2);
  }
  return what;
}

// Decodes the first value that parse(doc) reads into target: a map document
// for a map target, an ordered one for a record.
template <class Parse>
Error DecodeFirstValue(const Target& target, Parse parse) {
  if (target.kind() == Target::Kind::kInvalid) return New(kJSONNotAPointerOrNil);
  try {
    if (target.kind() == Target::Kind::kMap) {
      nlohmann::json doc;
      if (Error err = parse(doc)) return err;
      Error err = DecodeMap(std::move(doc), *target.map());
      return err ? New(kJSONFailedToDeserialize, err) : nullptr;
    }
    Node doc;
    if (Error err = parse(doc)) return err;
    Decoder<Node> d;
    Error err = d.DecodeRecord(doc, target.record(), "");
    if (!err) err = d.Finish();
    return err ? New(kJSONFailedToDeserialize, err) : nullptr;
  } catch (const std::exception& e) {
    return New(kJSONFailedToDeserialize, MakeError(e.what()));
  }
}

}  // namespace

Error Deserialize(const Target& target, io::Reader& stream) {
  return DecodeFirstValue(target, [&](auto& doc) { return ParseFirstValue(stream, doc); });
}

Error DecodeText(const Target& target, std::string_view text) {
  return DecodeFirstValue(target, [&](auto& doc) { return ParseFirstValueOf(text, doc); });
}

Error ParseDocument(std::string_view text, int max_depth, nlohmann::json& out, size_t max_written) {
  out = nullptr;
  try {
    BoundedSax<nlohmann::json> sax(out, max_depth, max_written);
    if (nlohmann::json::sax_parse(text.begin(), text.end(), &sax,
                                  nlohmann::detail::input_format_t::json, /*strict=*/true)) {
      return nullptr;
    }
    Release(out);
    if (sax.over_written()) return OverSizeLimitError(max_written);
    return MakeError(ParserMessage(sax.message()));
  } catch (const std::exception& e) {
    out = nullptr;
    return MakeError(ParserMessage(e.what()));
  }
}

void Release(nlohmann::json& doc) {
  // Post-order without recursion: a container is emptied once the containers
  // inside it are, so each element is destroyed with nothing left below it.
  std::vector<nlohmann::json*> pending{&doc};
  while (!pending.empty()) {
    nlohmann::json* v = pending.back();
    bool descended = false;
    for (auto& child : *v) {
      if (child.is_structured() && !child.empty()) {
        pending.push_back(&child);
        descended = true;
      }
    }
    if (descended) continue;
    if (v->is_array()) v->get_ref<nlohmann::json::array_t&>().clear();
    if (v->is_object()) v->get_ref<nlohmann::json::object_t&>().clear();
    pending.pop_back();
  }
  doc = nullptr;
}

Error DecodeDocument(const Target& target, const nlohmann::json& doc) {
  try {
    switch (target.kind()) {
      case Target::Kind::kInvalid:
        return New(kJSONNotAPointerOrNil);
      case Target::Kind::kMap:
        return DecodeMap(doc, *target.map());
      case Target::Kind::kRecord: {
        Decoder<nlohmann::json> d;
        Error err = d.DecodeRecord(doc, target.record(), "");
        return err ? err : d.Finish();
      }
    }
  } catch (const std::exception& e) {
    return MakeError(e.what());
  }
  return nullptr;
}

}  // namespace common::json
