// Reading side of the JSON component: the streaming look-ahead, the bounded
// document parser and the lenient rules that fill records and maps.
#include <cstdint>
#include <istream>
#include <limits>
#include <streambuf>

#include <nlohmann/json.hpp>

#include "common/exception/exception.h"
#include "common/json/encode.h"
#include "common/json/serializer.h"
#include "common/runtime/util/format.h"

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

// Builds the document tree like nlohmann's own DOM builder, but refuses
// nesting beyond kMaxNestingDepth and keeps the parser's message.
template <class BasicJson>
class BoundedSax {
 public:
  using number_integer_t = typename BasicJson::number_integer_t;
  using number_unsigned_t = typename BasicJson::number_unsigned_t;
  using number_float_t = typename BasicJson::number_float_t;
  using string_t = typename BasicJson::string_t;
  using binary_t = typename BasicJson::binary_t;

  explicit BoundedSax(BasicJson& root) : dom_(root, false) {}

  bool null() { return dom_.null(); }
  bool boolean(bool v) { return dom_.boolean(v); }
  bool number_integer(number_integer_t v) { return dom_.number_integer(v); }
  bool number_unsigned(number_unsigned_t v) { return dom_.number_unsigned(v); }
  bool number_float(number_float_t v, const string_t& s) { return dom_.number_float(v, s); }
  bool string(string_t& v) { return dom_.string(v); }
  bool binary(binary_t& v) { return dom_.binary(v); }
  bool start_object(std::size_t n) { return Enter() && dom_.start_object(n); }
  bool key(string_t& v) { return dom_.key(v); }
  bool end_object() {
    --depth_;
    return dom_.end_object();
  }
  bool start_array(std::size_t n) { return Enter() && dom_.start_array(n); }
  bool end_array() {
    --depth_;
    return dom_.end_array();
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& ex) {
    message_ = ex.what();
    return false;
  }

  const std::string& message() const { return message_; }

 private:
  bool Enter() {
    if (++depth_ <= kMaxNestingDepth) return true;
    message_ = "exceeded max depth";
    return false;
  }

  nlohmann::detail::json_sax_dom_parser<BasicJson> dom_;
  int depth_ = 0;
  std::string message_;
};

// Parses the first JSON value of the stream. Returns the coded error of a
// failure (JSONInvalidStream before the first value, JSONFailedToDeserialize
// after it).
template <class BasicJson>
Error ParseFirstValue(io::Reader& stream, BasicJson& doc) {
  ReaderBuf buf(stream);
  int c = buf.sgetc();
  while (c != std::char_traits<char>::eof() && IsJSONSpace(c)) c = buf.snextc();
  if (c == std::char_traits<char>::eof() || c == ']' || c == '}') {
    return New(kJSONInvalidStream);
  }
  std::istream in(&buf);
  BoundedSax<BasicJson> sax(doc);
  bool ok = BasicJson::sax_parse(in, &sax, nlohmann::detail::input_format_t::json,
                                 /*strict=*/false);
  if (ok) return nullptr;
  doc = nullptr;
  if (buf.error()) return New(kJSONFailedToDeserialize, buf.error());
  return New(kJSONFailedToDeserialize, MakeError(sax.message()));
}

using Node = nlohmann::ordered_json;

const char* TypeName(const Node& v) {
  switch (v.type()) {
    case Node::value_t::object:
      return "object";
    case Node::value_t::array:
      return "array";
    case Node::value_t::string:
      return "string";
    case Node::value_t::boolean:
      return "bool";
    case Node::value_t::null:
      return "null";
    case Node::value_t::number_integer:
    case Node::value_t::number_unsigned:
    case Node::value_t::number_float:
      return "number";
    default:
      return "value";
  }
}

// The JSON type of a value as a mismatch message names it; numbers show their text.
std::string Describing(const Node& v) {
  if (v.is_number()) return "number " + Dump(v, 0, false);
  return TypeName(v);
}

bool EqualFoldASCII(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    unsigned char x = static_cast<unsigned char>(a[i]), y = static_cast<unsigned char>(b[i]);
    if (x >= 'A' && x <= 'Z') x = static_cast<unsigned char>(x + 32);
    if (y >= 'A' && y <= 'Z') y = static_cast<unsigned char>(y + 32);
    if (x != y) return false;
  }
  return true;
}

const Field* FindField(const Record& rec, std::string_view key) {
  for (const Field& f : rec.fields()) {
    if (f.key() == key) return &f;
  }
  for (const Field& f : rec.fields()) {
    if (EqualFoldASCII(f.key(), key)) return &f;
  }
  return nullptr;
}

// Applies the reading rules. A type mismatch is remembered (the first one
// only) and decoding goes on; an error returned from a function stops it.
class Decoder {
 public:
  Error Finish() { return mismatch_; }

  Error DecodeRecord(const Node& v, const Record& rec, const std::string& path) {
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
  void Mismatch(const Node& v, const std::string& field, const char* want) {
    if (mismatch_) return;
    mismatch_ =
        Errorf("json: cannot unmarshal %s into field %s of type %s", {Describing(v), field, want});
  }

  Error DecodeField(const Node& v, const Field& f, const std::string& path) {
    switch (f.kind()) {
      case Field::Kind::kString:
        if (v.is_string()) {
          *static_cast<std::string*>(f.target()) = v.get_ref<const std::string&>();
        } else if (!v.is_null()) {
          Mismatch(v, path, "string");
        }
        return nullptr;
      case Field::Kind::kInt:
        DecodeInt(v, static_cast<int64_t*>(f.target()), path);
        return nullptr;
      case Field::Kind::kBool:
        if (v.is_boolean()) {
          *static_cast<bool*>(f.target()) = v.get<bool>();
        } else if (!v.is_null()) {
          Mismatch(v, path, "bool");
        }
        return nullptr;
      case Field::Kind::kStringList:
        DecodeStringList(v, static_cast<std::vector<std::string>*>(f.target()), path);
        return nullptr;
      case Field::Kind::kInstant:
        return DecodeInstant(v, static_cast<runtime::util::Instant*>(f.target()));
      case Field::Kind::kLevel: {
        // The level reads its raw token; a string is re-quoted as written.
        std::string raw;
        if (v.is_string()) {
          AppendString(raw, v.get_ref<const std::string&>(), false);
        } else {
          raw = Dump(v, 0, false);
        }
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

  void DecodeInt(const Node& v, int64_t* out, const std::string& path) {
    if (v.is_null()) return;
    if (v.is_number_integer() && !v.is_number_unsigned()) {
      *out = v.get<int64_t>();
      return;
    }
    if (v.is_number_unsigned() &&
        v.get<uint64_t>() <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
      *out = static_cast<int64_t>(v.get<uint64_t>());
      return;
    }
    // Fractions, exponents and numbers beyond 64 bits parse as floating values.
    Mismatch(v, path, "int64");
  }

  Error DecodeInstant(const Node& v, runtime::util::Instant* out) {
    if (v.is_null()) return nullptr;
    if (!v.is_string()) return MakeError("Time.UnmarshalJSON: input is not a JSON string");
    const std::string& text = v.get_ref<const std::string&>();
    runtime::util::Instant t;
    if (!runtime::util::ParseRFC3339(text, t)) {
      return Errorf("parsing time %s as RFC 3339: cannot parse", {Dump(v, 0, false)});
    }
    *out = t;
    return nullptr;
  }

  // The list changes only when every element is a string: a half-read list
  // of administrator groups would silently drop some.
  void DecodeStringList(const Node& v, std::vector<std::string>* out, const std::string& path) {
    if (v.is_null()) return;
    if (!v.is_array()) {
      Mismatch(v, path, "[]string");
      return;
    }
    std::vector<std::string> items;
    items.reserve(v.size());
    for (size_t i = 0; i < v.size(); ++i) {
      if (!v[i].is_string()) {
        Mismatch(v[i], path + "[" + std::to_string(i) + "]", "string");
        return;
      }
      items.push_back(v[i].get_ref<const std::string&>());
    }
    *out = std::move(items);
  }

  void DecodeStringMap(const Node& v, std::map<std::string, std::string>* out,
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
        (*out)[it.key()] = it.value().get_ref<const std::string&>();
      } else if (!it.value().is_null()) {
        Mismatch(it.value(), path + "." + it.key(), "string");
      }
    }
  }

  Error mismatch_;
};

Error DecodeMap(nlohmann::json& doc, nlohmann::json& target) {
  if (doc.is_null()) return nullptr;
  if (!doc.is_object()) {
    return New(kJSONFailedToDeserialize,
               Errorf("json: cannot unmarshal %s into a map", {doc.type_name()}));
  }
  if (!target.is_object()) target = nlohmann::json::object();
  for (auto it = doc.begin(); it != doc.end(); ++it) target[it.key()] = std::move(it.value());
  return nullptr;
}

}  // namespace

Error Deserialize(const Target& target, io::Reader& stream) {
  if (target.kind() == Target::Kind::kInvalid) return New(kJSONNotAPointerOrNil);
  try {
    if (target.kind() == Target::Kind::kMap) {
      nlohmann::json doc;
      if (Error err = ParseFirstValue(stream, doc)) return err;
      return DecodeMap(doc, *target.map());
    }
    Node doc;
    if (Error err = ParseFirstValue(stream, doc)) return err;
    Decoder d;
    Error err = d.DecodeRecord(doc, target.record(), "");
    if (!err) err = d.Finish();
    return err ? New(kJSONFailedToDeserialize, err) : nullptr;
  } catch (const std::exception& e) {
    return New(kJSONFailedToDeserialize, MakeError(e.what()));
  }
}

}  // namespace common::json
