#include "resourceModel/kelvane/json.h"

#include "common/json/encode.h"
#include "common/runtime/util/time.h"

namespace resourceModel::kelvane {
namespace {

using common::runtime::util::FormatRFC3339Nano;

// RFC 3339 has room for four-digit years only; anything else would be written
// as text that no reader accepts as an instant.
std::pair<std::string, Error> InstantText(const Instant& t) {
  const int64_t year = common::runtime::util::ToCivil(t).year;
  if (year < 0 || year > 9999) {
    return {"", common::exception::MakeError("Time.MarshalJSON: year outside of range [0,9999]")};
  }
  return {FormatRFC3339Nano(t), nullptr};
}

// ---- JSON form, streamed ----

// Writes the JSON form straight from the records (the layout of
// common::json::Dump with the given indent and HTML escaping) into a small
// buffer that is handed on whenever it fills. No tree of the document is
// built: its size would be several times the collection's, and tearing it
// down takes memory of its own.
class RecordStream {
 public:
  RecordStream(const TextSink& sink, int indent, bool html)
      : sink_(sink), indent_(indent), html_(html) {
    buf_.reserve(kChunk + 1024);
  }

  Error Finish() {
    if (!err_ && !buf_.empty()) sink_(buf_);
    buf_.clear();
    return err_;
  }

  template <typename Record>
  void Object(const Record& record) {
    buf_ += '{';
    first_ = true;
    ++depth_;
    ForEachMember(record, *this);
    --depth_;
    if (!first_) NewLine();
    buf_ += '}';
    first_ = false;
  }

  void operator()(const char*, const char* key, const std::string& text) {
    if (text.empty()) return;
    Key(key);
    common::json::AppendString(buf_, text, html_);
    Spill();
  }
  void operator()(const char*, const char* key, const std::optional<Instant>& t) {
    if (!t || err_) return;
    auto [text, e] = InstantText(*t);
    if (e) {
      err_ = e;
      return;
    }
    Key(key);
    common::json::AppendString(buf_, text, html_);
  }
  void operator()(const char*, const char* key, bool b) {
    Key(key);
    buf_ += b ? "true" : "false";
  }
  void operator()(const char*, const char* key, int64_t n) {
    Key(key);
    buf_ += std::to_string(n);
  }
  template <typename Record>
  void operator()(const char*, const char* key, const std::shared_ptr<Record>& r) {
    if (!r) return;
    Key(key);
    Object(*r);
  }
  template <typename Record>
  void operator()(const char*, const char* key, const std::vector<Record>& list) {
    if (list.empty()) return;
    Key(key);
    buf_ += '[';
    ++depth_;
    for (size_t i = 0; i < list.size() && !err_; ++i) {
      if (i) buf_ += ',';
      NewLine();
      Object(list[i]);
      Spill();
    }
    --depth_;
    NewLine();
    buf_ += ']';
  }

 private:
  static constexpr size_t kChunk = size_t{16} * 1024;

  void Key(const char* key) {
    if (!first_) buf_ += ',';
    first_ = false;
    NewLine();
    common::json::AppendString(buf_, key, html_);
    buf_ += indent_ > 0 ? ": " : ":";
  }
  void NewLine() {
    if (indent_ <= 0) return;
    buf_ += '\n';
    buf_.append(static_cast<size_t>(indent_) * static_cast<size_t>(depth_), ' ');
  }
  void Spill() {
    if (buf_.size() < kChunk || err_) return;
    sink_(buf_);
    buf_.clear();
  }

  const TextSink sink_;
  const int indent_;
  const bool html_;
  std::string buf_;
  int depth_ = 0;
  bool first_ = true;
  Error err_;
};

// ---- text form ----

template <typename Record>
void AppendRecord(std::string& out, const Record& record, bool plus);

// Appends each member as "Name:value" (%+v) or "value" (%v), blank-separated:
// texts as they are, absent instants and references as <nil>, a referenced
// record as &{...}, a list as [{...} {...}].
struct TextMembers {
  std::string& out;
  bool plus;
  bool first = true;

  void field(const char* name) {
    if (!first) out += ' ';
    first = false;
    if (plus) {
      out += name;
      out += ':';
    }
  }
  void operator()(const char* name, const char*, const std::string& text) {
    field(name);
    out += text;
  }
  void operator()(const char* name, const char*, const std::optional<Instant>& t) {
    field(name);
    out += t ? FormatRFC3339Nano(*t) : "<nil>";
  }
  void operator()(const char* name, const char*, bool b) {
    field(name);
    out += b ? "true" : "false";
  }
  void operator()(const char* name, const char*, int64_t n) {
    field(name);
    out += std::to_string(n);
  }
  template <typename Record>
  void operator()(const char* name, const char*, const std::shared_ptr<Record>& r) {
    field(name);
    if (!r) {
      out += "<nil>";
      return;
    }
    out += '&';
    AppendRecord(out, *r, plus);
  }
  template <typename Record>
  void operator()(const char* name, const char*, const std::vector<Record>& list) {
    field(name);
    out += '[';
    for (size_t i = 0; i < list.size(); ++i) {
      if (i) out += ' ';
      AppendRecord(out, list[i], plus);
    }
    out += ']';
  }
};

template <typename Record>
void AppendRecord(std::string& out, const Record& record, bool plus) {
  out += '{';
  ForEachMember(record, TextMembers{out, plus});
  out += '}';
}

}  // namespace

std::pair<std::string, Error> MarshalIndent(const KelvaneCollection& collection) {
  std::string text;
  RecordStream out([&text](std::string_view piece) { text += piece; }, 3, false);
  out.Object(collection);
  if (Error err = out.Finish()) return {"", err};
  text += '\n';
  return {std::move(text), nullptr};
}

Error StreamCompact(const KelvaneCollection* collection, const TextSink& sink) {
  RecordStream out(sink, 0, true);
  if (collection) {
    out.Object(*collection);
  } else {
    sink("null");
  }
  return out.Finish();
}

Error StreamCountedMembers(const KelvaneCollection& collection, const TextSink& sink) {
  // The visits of ForEachMember(KelvaneCollection) that count, in its order;
  // every other member is taken as absent, and so left out.
  RecordStream out(sink, 0, true);
  sink("{");
  out("StartupStatus", "startupStatus", collection.StartupStatus);
  out("LastLoggedOnUser", "lastLoggedOnUser", collection.LastLoggedOnUser);
  out("LoggedOnUsers", "loggedOnUsers", collection.LoggedOnUsers);
  Error err = out.Finish();
  if (!err) sink("}");
  return err;
}

std::pair<std::string, Error> MarshalCompact(const KelvaneCollection* collection) {
  std::string text;
  Error err = StreamCompact(collection, [&text](std::string_view piece) { text += piece; });
  if (err) return {"", err};
  return {std::move(text), nullptr};
}

void CollectionText::FormatTo(std::string& out, bool plus) const {
  if (!collection_) {
    out += "<nil>";
    return;
  }
  out += '&';
  AppendRecord(out, *collection_, plus);
}

}  // namespace resourceModel::kelvane
