/*
 * Tests of the JSON component's reading and writing. Decoding cases run against a prefilled
 * Sample. Before() fills it, and Show() renders every field into one string, so a whole record is
 * compared in one expectation and "left unchanged" is visible. The first group covers the decoding
 * rules, the exact-number parser and its depth and size limits, error excerpts and Release. The
 * TempDir fixture then gives each file test a fresh directory and the factory's reader and writer.
 * Those tests cover ReadFile's codes and file checks, and WriteFile's atomic replacement, modes,
 * links, leftover temporary files, size limit and a concurrent reader.
 */
#include "common/json/serializer.h"

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>

#include <atomic>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "common/exception/exception.h"

namespace common::json {

namespace {

using exception::CodeOf;
using runtime::logger::LogLevel;
using runtime::util::Instant;

// Described inline as a Field::Object inside Describe<Sample>, so it is decoded and written only
// as the "nested" member.
struct Inner {
  std::string Name;
  int64_t Count = 0;
};

// A record with one field of each kind, plus two keys that differ only in case.
struct Sample {
  std::string Text;
  int64_t Number = 0;
  // Starts at the zero instant so that Show can format it even in a default-built Sample.
  Instant When = runtime::util::ZeroInstant();
  // Left unset in a default-built Sample. The serializer tests rely on that, because an unset
  // level has no JSON form and writing it fails.
  LogLevel Level;
  std::map<std::string, std::string> Tags;
  Inner Nested;
  // Bound to "id" and UpperID to "ID". In the cases, "ID" matches UpperID exactly while "Id" folds
  // onto "id", and SameFieldsTest checks that the second of the two is compared too.
  std::string LowerID;
  std::string UpperID;
};

}  // namespace

// Binds each field to its JSON key. The order of this list is the order in which SerializeTest
// sees the members written, and nested's sub-fields are decoded under the nested key.
template <>
struct Describe<Sample> {
  static Record Fields(Sample& s) {
    return {
        Field::String("text", &s.Text),
        Field::Int("number", &s.Number),
        Field::Instant("when", &s.When),
        Field::Level("level", &s.Level),
        Field::StringMap("tags", &s.Tags),
        Field::Object("nested", {Field::String("name", &s.Nested.Name),
                                 Field::Int("count", &s.Nested.Count)}),
        Field::String("id", &s.LowerID),
        Field::String("ID", &s.UpperID),
    };
  }
};

namespace {

// Prefilled so that "left unchanged" is visible.
Sample Before() {
  // Fills every field except LowerID and UpperID with a value that no case writes, so a field a
  // case leaves alone shows its old value.
  Sample s;
  s.Text = "old";
  s.Number = 1;
  runtime::util::ParseRFC3339("2020-01-02T03:04:05Z", s.When);
  s.Level = runtime::logger::WARN();
  s.Tags = {{"k", "v"}};
  s.Nested = {"n0", 9};
  return s;
}

// Tags come out in std::map key order, so the string is deterministic and two records with equal
// fields always render the same.
std::string Show(const Sample& s) {
  std::string tags;
  for (const auto& [k, v] : s.Tags) tags += k + "=" + v + ",";
  return "text=" + s.Text + " number=" + std::to_string(s.Number) +
         " when=" + runtime::util::FormatRFC3339Nano(s.When) + " level=" + s.Level.value +
         " tags={" + tags + "} nested=" + s.Nested.Name + "/" + std::to_string(s.Nested.Count) +
         " id=" + s.LowerID + " ID=" + s.UpperID;
}

// Builds an expected Show() by applying change to a fresh Before(), so each case names only the
// fields decoding should alter.
std::string ShowBeforeWith(void (*change)(Sample&)) {
  Sample s = Before();
  change(s);
  return Show(s);
}

// Sends text through a string reader, so Deserialize takes its stream path. It has the same
// signature as the in-memory lambda below, so one table of readers holds both.
Error DecodeStream(const Target& t, std::string text) {
  auto r = io::NewStringReader(std::move(text));
  return Deserialize(t, *r);
}

// Gives the cause inside a coded error, or null when err is null or not an exception::Exception.
// Tests use it to check the reader's or parser's own message without the code wrapper.
Error InnerOf(const Error& err) {
  auto* coded = dynamic_cast<const exception::Exception*>(err.get());
  return coded ? coded->GetInnerError() : nullptr;
}

// Returns "" when there is no coded error or it has no cause, so cases without an inner
// expectation simply match "".
std::string InnerMessage(const Error& err) {
  auto* coded = dynamic_cast<const exception::Exception*>(err.get());
  if (coded == nullptr || !coded->GetInnerError()) return "";
  return coded->GetInnerError()->Message();
}

// Each case decodes its document into a fresh Before() and checks the code, the whole record
// afterwards and, when given, a part of the cause's message. Every case runs twice, once per
// reader.
TEST(DeserializeTest, RecordDecodingRules) {
  struct Case {
    const char* name;
    std::string doc;
    std::string code;        // "" for success
    std::string want;        // Show() of the target afterwards
    // Matched as a substring, because the full message also carries text such as the field's type
    // or a parser position.
    std::string inner = "";  // expected part of the inner error's message
  } cases[] = {
      {"all kinds", R"({"text":"a","number":-7,"when":"2026-03-01T10:15:02.123456789Z",
         "level":"debug","tags":{"x":"y"},"nested":{"name":"n","count":2}})",
       "", ShowBeforeWith([](Sample& s) {
         // Tags gains x=y beside the prefilled k=v: decoding a map adds to its entries and does
         // not clear them.
         s.Text = "a";
         s.Number = -7;
         runtime::util::ParseRFC3339("2026-03-01T10:15:02.123456789Z", s.When);
         s.Level = runtime::logger::DEBUG();
         s.Tags["x"] = "y";
         s.Nested = {"n", 2};
       })},
      {"keys in other letter case", R"({"TEXT":"a","Number":2,"NESTED":{"Name":"m"}})", "",
       ShowBeforeWith([](Sample& s) {
         // "TEXT", "Number", "NESTED" and the inner "Name" each fold onto their lowercase keys.
         // Count keeps its prefilled 9 because the document does not name it.
         s.Text = "a";
         s.Number = 2;
         s.Nested.Name = "m";
       })},
      {"exact key wins over folded", R"({"ID":"up","Id":"folded"})", "",
       ShowBeforeWith([](Sample& s) {
         // "ID" takes UpperID by exact match, and "Id", matching neither key exactly, folds onto
         // "id".
         s.UpperID = "up";
         s.LowerID = "folded";
       })},
      {"unknown members skipped", R"({"other":[1,{"x":2}],"text":"a"})", "",
       ShowBeforeWith([](Sample& s) { s.Text = "a"; })},
      {"wrong types skipped, first reported",
       R"({"text":5,"number":"x","tags":{"a":"b"},"nested":"n"})", kJSONFailedToDeserialize,
       ShowBeforeWith([](Sample& s) { s.Tags["a"] = "b"; }), "field text of type string"},
      {"mismatch inside nested record", R"({"nested":{"count":true,"name":"z"}})",
       kJSONFailedToDeserialize, ShowBeforeWith([](Sample& s) { s.Nested.Name = "z"; }),
       "nested.count"},
      {"map entry of wrong type", R"({"tags":{"a":1,"b":"c"}})", kJSONFailedToDeserialize,
       ShowBeforeWith([](Sample& s) { s.Tags["b"] = "c"; }), "tags.a"},
      {"integer with fraction", R"({"number":1.5})", kJSONFailedToDeserialize, Show(Before()),
       "number 1.5"},
      {"integer with exponent", R"({"number":1e2})", kJSONFailedToDeserialize, Show(Before())},
      {"integer beyond 64 bits", R"({"number":9223372036854775808})", kJSONFailedToDeserialize,
       Show(Before())},
      {"largest integer", R"({"number":9223372036854775807})", "",
       ShowBeforeWith([](Sample& s) { s.Number = INT64_MAX; })},
      {"rejected instant stops decoding", R"({"text":"a","when":"yesterday","number":3})",
       kJSONFailedToDeserialize, ShowBeforeWith([](Sample& s) { s.Text = "a"; }), "yesterday"},
      {"instant that is not a string", R"({"number":4,"when":20260301,"text":"a"})",
       kJSONFailedToDeserialize, ShowBeforeWith([](Sample& s) { s.Number = 4; })},
      {"stop error wins over an earlier mismatch", R"({"text":1,"when":"x"})",
       kJSONFailedToDeserialize, Show(Before()), "parsing time"},
      {"null document", "null", "", Show(Before())},
      {"empty object", "{}", "", Show(Before())},
      {"null members",
       R"({"text":null,"number":null,"when":null,"tags":null,"level":null,"nested":null})", "",
       ShowBeforeWith([](Sample& s) {
         // A null map member empties the map. The other null members leave their fields as they
         // were.
         s.Tags.clear();
         // null is read as a level token. Like " debug " and "verbose" below, a token the level
         // does not recognize sets INFO rather than failing.
         s.Level = runtime::logger::INFO();
       })},
      {"null map entries change nothing", R"({"tags":{"k":null,"n":null}})", "", Show(Before())},
      {"level with blanks inside the quotes", R"({"level":" debug "})", "",
       ShowBeforeWith([](Sample& s) { s.Level = runtime::logger::INFO(); })},
      {"level as a number", R"({"level":50})", kJSONFailedToDeserialize, Show(Before()),
       "field level of type string"},
      {"level as an object", R"({"level":{"name":"DEBUG"}})", kJSONFailedToDeserialize,
       Show(Before()), "field level of type string"},
      {"level misspelt", R"({"level":"verbose"})", "",
       ShowBeforeWith([](Sample& s) { s.Level = runtime::logger::INFO(); })},
      {"top-level array", "[1,2]", kJSONFailedToDeserialize, Show(Before()), "array"},
      {"top-level string", R"("text")", kJSONFailedToDeserialize, Show(Before())},
      {"only the first value", R"({"text":"a"} {"text":"b"} trailing garbage)", "",
       ShowBeforeWith([](Sample& s) { s.Text = "a"; })},
      {"truncated document fills nothing", R"({"text":"a","number":)", kJSONFailedToDeserialize,
       Show(Before())},
      {"bad syntax", R"({"text" "a"})", kJSONFailedToDeserialize, Show(Before())},
      {"empty", "", kJSONInvalidStream, Show(Before())},
      {"blanks and newlines", " \r\n\t ", kJSONInvalidStream, Show(Before())},
      {"closing brace first", " }", kJSONInvalidStream, Show(Before())},
      {"closing bracket first", "]{}", kJSONInvalidStream, Show(Before())},
      // A byte above 0x7f is a character, not the end of the input.
      {"byte 0xff first", "\xff{}", kJSONFailedToDeserialize, Show(Before())},
      {"nesting too deep", R"({"tags":)" + std::string(kMaxNestingDepth, '[') + "]",
       kJSONFailedToDeserialize, Show(Before()), "exceeded max depth"},
      {"nesting too deep inside an unknown member",
       R"({"other":)" + std::string(kMaxNestingDepth, '[') + "]", kJSONFailedToDeserialize,
       Show(Before()), "exceeded max depth"},
      // A repeated key keeps its last value, at the place of its first.
      {"repeated key, last value wins", R"({"text":"a","number":2,"text":"b"})", "",
       ShowBeforeWith([](Sample& s) {
         // Only the last "text" value is decoded, at the place of the first, so "b" wins and
         // number is still set.
         s.Text = "b";
         s.Number = 2;
       })},
      {"repeated key hides an earlier mismatch", R"({"number":"x","number":3})", "",
       ShowBeforeWith([](Sample& s) { s.Number = 3; })},
      {"repeated map replaces the earlier one", R"({"tags":{"a":"1"},"tags":{"b":"2"}})", "",
       ShowBeforeWith([](Sample& s) { s.Tags["b"] = "2"; })},
      {"repeated nested record", R"({"nested":{"name":"x","count":5},"nested":{"name":"y"}})", "",
       ShowBeforeWith([](Sample& s) { s.Nested.Name = "y"; })},
      {"repeated key is decoded at its first place", R"({"text":"a","TEXT":"b","text":"c"})", "",
       ShowBeforeWith([](Sample& s) { s.Text = "b"; })},
      {"letter-case variants are separate members, later wins", R"({"Text":"a","TEXT":"b"})", "",
       ShowBeforeWith([](Sample& s) { s.Text = "b"; })},
      {"unknown and nested values of every shape",
       R"({"x":{"y":[{"z":null}]},"nested":{"other":[1],"count":7},"tags":{"q":"r","s":[]}})",
       kJSONFailedToDeserialize, ShowBeforeWith([](Sample& s) {
         // Unknown "x" and nested's unknown "other" are skipped. Count and q=r are filled, and the
         // array under "s" is the single mismatch, reported as tags.s.
         s.Nested.Count = 7;
         s.Tags["q"] = "r";
       }),
       "tags.s"},
      {"nested record of the wrong type", R"({"nested":[{"name":"x"}],"text":"t"})",
       kJSONFailedToDeserialize, ShowBeforeWith([](Sample& s) { s.Text = "t"; }),
       "field nested of type object"},
  };
  // The same rules whether the document comes from a stream or from memory.
  const std::pair<const char*, Error (*)(const Target&, std::string)> readers[] = {
      {"stream", DecodeStream},
      {"memory", [](const Target& t, std::string text) { return DecodeText(t, text); }},
  };
  // The outer loop is the reader, so a case that fails is traced with the reader that failed it.
  for (const auto& [reader, decode] : readers) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(reader) + ": " + c.name);
      Sample s = Before();
      // &s becomes a Target naming the record; c.doc is copied, because both readers take the text
      // by value.
      Error err = decode(&s, c.doc);
      EXPECT_EQ(CodeOf(err), c.code);
      EXPECT_EQ(Show(s), c.want);
      if (!c.inner.empty()) {
        EXPECT_NE(InnerMessage(err).find(c.inner), std::string::npos) << InnerMessage(err);
      }
    }
  }
}

// Counts reads, so a test can tell that the stream was never touched.
class CountingReader : public io::Reader {
 public:
  // Hands out one chunk per Read call. After the chunks run out, every call returns final_error
  // with got set to 0.
  CountingReader(std::vector<std::string> chunks, Error final_error)
      : chunks_(std::move(chunks)), final_(std::move(final_error)) {}
  Error Read(char* buf, size_t size, size_t& got) override {
    ++reads;
    // got is cleared first, so a call that returns the final error reports no bytes.
    got = 0;
    if (next_ >= chunks_.size()) return final_;
    const std::string& c = chunks_[next_++];
    // A chunk longer than the buffer is cut and its rest is never handed out, because next_ has
    // already moved on. The tests' chunks are short enough.
    got = std::min(size, c.size());
    std::copy(c.begin(), c.begin() + static_cast<std::ptrdiff_t>(got), buf);
    return nullptr;
  }
  // Counts every call, including those after the chunks are spent.
  int reads = 0;

 private:
  std::vector<std::string> chunks_;
  size_t next_ = 0;
  Error final_;
};

// Four targets are refused with JSONNotAPointerOrNil: a null target, a null record pointer, a
// record passed by value and a null map pointer. reads staying 0 shows the target is checked
// before the stream is touched.
TEST(DeserializeTest, TargetMustBeAReference) {
  Sample by_value;
  Sample* null_record = nullptr;
  nlohmann::json* null_map = nullptr;
  for (const Target& t :
       {Target(nullptr), Target(null_record), Target(by_value), Target(null_map)}) {
    CountingReader r({"{}"}, nullptr);
    EXPECT_EQ(CodeOf(Deserialize(t, r)), kJSONNotAPointerOrNil);
    EXPECT_EQ(r.reads, 0);
  }
}

TEST(DeserializeTest, StreamErrors) {
  auto broken = exception::MakeError("device gone");
  {
    // Only white space comes before the stream fails, so no value was started; the code is
    // JSONInvalidStream.
    CountingReader r({" \n"}, broken);
    Sample s;
    EXPECT_EQ(CodeOf(Deserialize(&s, r)), kJSONInvalidStream);
  }
  {
    // The stream fails in the middle of a value. The device error is the cause under
    // JSONFailedToDeserialize, and the record is untouched: nothing is filled from a partial
    // document.
    CountingReader r({R"({"text":"a",)", R"("number":)"}, broken);
    Sample s = Before();
    Error err = Deserialize(&s, r);
    EXPECT_EQ(CodeOf(err), kJSONFailedToDeserialize);
    EXPECT_EQ(InnerMessage(err), "device gone");
    EXPECT_EQ(Show(s), Show(Before()));
  }
  {
    // The value is complete before the stream fails: the failure is never reached.
    CountingReader r({R"(  {"text":)", R"("a"})"}, broken);
    Sample s;
    EXPECT_EQ(Deserialize(&s, r), nullptr);
    EXPECT_EQ(s.Text, "a");
    // Two reads are exactly the two chunks. The third call, which would return the error, never
    // happens, because decoding stops when the value closes.
    EXPECT_EQ(r.reads, 2);
  }
}

// Decoding into a free-form map merges at the top level. "keep" stays, "over" is replaced whole by
// the new value, and new keys are added.
TEST(DeserializeTest, FreeFormMap) {
  nlohmann::json m = {{"keep", 1}, {"over", "old"}};
  ASSERT_EQ(DecodeStream(&m, R"({"over":{"n":[1,2.5,"s",true,null]},"big":3600,"neg":-2})"),
            nullptr);
  EXPECT_EQ(m, nlohmann::json::parse(
                   R"({"keep":1,"over":{"n":[1,2.5,"s",true,null]},"big":3600,"neg":-2})"));
  // With indent 0 and no escaping, Marshal writes the map's keys sorted: big, keep, neg, over.
  EXPECT_EQ(Marshal(m, 0, false).first,
            R"({"big":3600,"keep":1,"neg":-2,"over":{"n":[1,2.5,"s",true,null]}})");

  nlohmann::json before = m;
  EXPECT_EQ(DecodeStream(&m, "null"), nullptr);
  EXPECT_EQ(m, before);
  // A document of the wrong JSON type for a map fails and, like null above, leaves the map as it
  // was.
  EXPECT_EQ(CodeOf(DecodeStream(&m, "[1]")), kJSONFailedToDeserialize);
  EXPECT_EQ(m, before);

  nlohmann::json fresh;  // a null value becomes an object when an object arrives
  ASSERT_EQ(DecodeStream(&fresh, R"({"a":"b"})"), nullptr);
  EXPECT_EQ(fresh, nlohmann::json({{"a", "b"}}));
}

// The outer object plus 63 arrays make 64 levels, exactly kMaxNestingDepth, so the deepest
// accepted document decodes. Marshal at indent 0 then reproduces it byte for byte.
TEST(DeserializeTest, DeepestAcceptedDocumentRoundTrips) {
  // The depth limit counts the outer object, so the array adds kMaxNestingDepth-1 levels.
  std::string doc = R"({"a":)" + std::string(kMaxNestingDepth - 1, '[') +
                    std::string(kMaxNestingDepth - 1, ']') + "}";
  nlohmann::json m = nlohmann::json::object();
  ASSERT_EQ(DecodeStream(&m, doc), nullptr);
  auto [text, err] = Marshal(m, 0, false);
  ASSERT_EQ(err, nullptr);
  EXPECT_EQ(text, doc);
}

// Number kinds are compared as well as values: nlohmann's == holds 2^53+1
// equal to the double 2^53.
std::string Kinds(const nlohmann::json& v) {
  // Floats go through Marshal, so a case sees how a double is written; for example 1e2 becomes
  // "100". Objects iterate in key order, and every element is followed by a comma.
  switch (v.type()) {
    case nlohmann::json::value_t::number_integer:
      return "int:" + std::to_string(v.get<int64_t>());
    case nlohmann::json::value_t::number_unsigned:
      return "uint:" + std::to_string(v.get<uint64_t>());
    case nlohmann::json::value_t::number_float:
      return "float:" + Marshal(v, 0, false).first;
    case nlohmann::json::value_t::array: {
      std::string out = "[";
      for (const auto& e : v) out += Kinds(e) + ",";
      return out + "]";
    }
    case nlohmann::json::value_t::object: {
      std::string out = "{";
      for (auto it = v.begin(); it != v.end(); ++it) out += it.key() + "=" + Kinds(*it) + ",";
      return out + "}";
    }
    // null, booleans and strings are shown as Marshal writes them.
    default:
      return Marshal(v, 0, false).first;
  }
}

// max_depth is 3 throughout. "-0" becomes int:0 because a minus sign selects int64_t.
// -9223372036854775809 becomes a double, which rounds to -9223372036854775808. The 100000 unclosed
// brackets are refused for depth as soon as the fourth opens, before the end of input is reached.
TEST(ParseDocumentTest, ExactNumbersAndErrors) {
  struct Case {
    const char* name;
    std::string text;
    std::string want;  // Kinds() of the result, or the error message
    bool fails = false;
  } cases[] = {
      {"64-bit bounds", "[9223372036854775807,-9223372036854775808,18446744073709551615,0,-0]",
       "[uint:9223372036854775807,int:-9223372036854775808,uint:18446744073709551615,uint:0,"
       "int:0,]"},
      {"2^53+1 stays exact", R"({"a":{"b":9007199254740993,"c":-9007199254740993}})",
       "{a={b=uint:9007199254740993,c=int:-9007199254740993,},}"},
      {"fraction and exponent are doubles", "[1.5,1e2,1E-2,2.0]",
       "[float:1.5,float:100,float:0.01,float:2,]"},
      {"beyond 64 bits is a double", "[18446744073709551616,-9223372036854775809]",
       "[float:18446744073709551616,float:-9223372036854775808,]"},
      {"white space around", " \n{\"a\":null}\t", "{a=null,}"},
      {"null", "null", "null"},
      {"empty", "",
       "parse error at line 1, column 1: syntax error while parsing value - unexpected end of "
       "input; expected '[', '{', or a literal",
       true},
      {"second document", "{} {}",
       "parse error at line 1, column 4: syntax error while parsing value - unexpected '{'; "
       "expected end of input",
       true},
      {"at the depth limit", std::string(3, '[') + std::string(3, ']'), "[[[],],]"},
      {"beyond the depth limit", std::string(4, '[') + std::string(4, ']'), "exceeded max depth",
       true},
      {"endless opening", std::string(100000, '['), "exceeded max depth", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // out starts with a stale member, so a failure resetting it to null and a success replacing it
    // are both visible.
    nlohmann::json out = {{"stale", 1}};
    Error err = ParseDocument(c.text, 3, out);
    if (c.fails) {
      EXPECT_EQ(exception::MessageOf(err), c.want);
      EXPECT_TRUE(out.is_null());
    } else {
      ASSERT_EQ(err, nullptr) << exception::MessageOf(err);
      EXPECT_EQ(Kinds(out), c.want);
    }
  }
}

// The parse-time count is the written text itself wherever no number or
// escape is involved: a document that just fits is taken, one byte less is
// refused. Strings count with their quotes, keys with quotes, colon and blank.
TEST(ParseDocumentTest, WrittenSizeCountMatchesTheWrittenText) {
  const char* docs[] = {
      R"("plain")",
      R"({"k":"vvvv"})",
      R"(["a","bb","",true,false,null])",
  };
  for (const char* text : docs) {
    SCOPED_TRACE(text);
    // Serialize adds one closing newline to the indent-3 dump. For {"k":"vvvv"} the dump is 18
    // bytes ("{", newline, three blanks, "k" quoted, colon, blank, "vvvv" quoted, newline, "}"),
    // so written is 19.
    const size_t written = nlohmann::json::parse(text).dump(3).size() + 1;
    nlohmann::json out;
    // A limit equal to the written size is accepted and one byte less is refused, so the count is
    // exact and the limit is inclusive.
    EXPECT_EQ(ParseDocument(text, 64, out, written), nullptr);
    EXPECT_TRUE(IsOverSizeLimit(ParseDocument(text, 64, out, written - 1)));
  }
}

// Input that reaches an error message is cut to an excerpt: a 1 MB
// unterminated string used to be copied whole into the error (and from there
// into a response header and a log line).
TEST(ErrorEchoTest, InputInMessagesIsCut) {
  // mega is 1048576 bytes. In cut_string the excerpt is the opening quote plus 31 letters,
  // kMaxEchoBytes in all, and the total of 1048577 counts that quote.
  const std::string mega(1 << 20, 'a');
  const std::string digits(1000, '9');
  const std::string cut_string = "missing closing quote; last read: '\"" +
                                 std::string(kMaxEchoBytes - 1, 'a') +
                                 " ... (1048577 bytes in all)'";
  struct Case {
    const char* name;
    std::function<Error()> run;
    std::string want;  // a part of the message
  } cases[] = {
      {"unterminated string, body parser",
       [&] {
         nlohmann::json out;
         return ParseDocument("{\"k\":\"" + mega, 64, out);
       },
       cut_string},
      {"unterminated string, file reader",
       [&] {
         nlohmann::json out;
         // DecodeText wraps the parser's message in a coded error, so the message checked is the
         // cause's.
         return InnerOf(DecodeText(&out, "{\"k\":\"" + mega));
       },
       cut_string},
      {"number overflow",
       [&] {
         nlohmann::json out;
         return ParseDocument("[" + digits + "]", 64, out);
       },
       "number overflow parsing '" + std::string(kMaxEchoBytes, '9') + " ... (1000 bytes in all)'"},
      {"destination key",
       [&] {
         Sample s;
         // The oversized part here is the map key inside the field path of the mismatch message,
         // not a parser token; the value 1 is the wrong type for a string map.
         return InnerOf(DecodeText(&s, R"({"tags":{")" + mega + R"(":1}})"));
       },
       "json: cannot unmarshal number 1 into field tags." + std::string(kMaxEchoBytes, 'a') +
           " ... (1048576 bytes in all) of type string"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string msg = exception::MessageOf(c.run());
    // The bound holds although each input is a megabyte or a thousand digits.
    EXPECT_LT(msg.size(), 500u);
    EXPECT_NE(msg.find(c.want), std::string::npos) << msg;
  }
}

// The first mismatch comes back as the reader's bare message, with no code around it, while text
// and nested.count are still filled from the other members.
TEST(DecodeDocumentTest, ReaderErrorComesUnwrapped) {
  Sample s = Before();
  nlohmann::json doc = nlohmann::json::parse(R"({"number":"x","text":"t","nested":{"count":2}})");
  Error err = DecodeDocument(&s, doc);
  EXPECT_EQ(exception::MessageOf(err),
            "json: cannot unmarshal string into field number of type int64");
  EXPECT_EQ(Show(s), ShowBeforeWith([](Sample& b) {
              b.Text = "t";
              b.Nested.Count = 2;
            }));
  nlohmann::json m = {{"keep", 1}};
  EXPECT_EQ(DecodeDocument(&m, doc), nullptr);
  // keep plus the document's number, text and nested members make 4: a map decoded this way merges
  // at the top level.
  EXPECT_EQ(m.size(), 4u);
  EXPECT_EQ(exception::MessageOf(DecodeDocument(&m, nlohmann::json::array())),
            "json: cannot unmarshal array into a map");
  // A null target is still refused with the coded JSONNotAPointerOrNil.
  EXPECT_EQ(CodeOf(DecodeDocument(nullptr, doc)), kJSONNotAPointerOrNil);
}

// Each shape, including 64 levels of arrays or of objects (63 wrappers around {}), is parsed
// within kMaxNestingDepth and must end up null after Release.
TEST(ReleaseTest, DeepAndWideDocumentsBecomeNull) {
  struct Case {
    const char* name;
    std::string text;
  } cases[] = {
      {"deepest accepted", std::string(kMaxNestingDepth, '[') + std::string(kMaxNestingDepth, ']')},
      {"deep objects",
       [] {
         std::string t;
         for (int i = 0; i < kMaxNestingDepth - 1; ++i) t += R"({"a":)";
         return t + "{}" + std::string(kMaxNestingDepth - 1, '}');
       }()},
      {"wide and mixed",
       R"({"a":[{},{"b":[1,{"c":{}}]},[],"s",null],"d":{"e":{"f":[[[]]]}},"g":1})"},
      {"scalar", "7"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    nlohmann::json doc;
    ASSERT_EQ(ParseDocument(c.text, kMaxNestingDepth, doc), nullptr);
    Release(doc);
    EXPECT_TRUE(doc.is_null());
  }
}

// Each test gets its own directory from mkdtemp, removed with everything in it afterwards.
class TempDir : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp rewrites the X's in place, so tmpl then holds the created path. The ASSERT in SetUp
    // stops the test when creation fails.
    char tmpl[] = "/tmp/kelvane-json-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  std::string Path(const std::string& name) const { return dir_ + "/" + name; }
  void Put(const std::string& name, const std::string& content) const {
    // Writes the bytes as given and truncates an existing file. The temporary stream is closed at
    // the end of the statement, so the content is on disk before the next step.
    std::ofstream(Path(name), std::ios::binary) << content;
  }
  std::string Get(const std::string& name) const {
    std::ifstream in(Path(name), std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  // Lists only the top level of the directory, sorted, so a test can compare it whole and see that
  // no temporary file was left.
  std::vector<std::string> Names() const {
    std::vector<std::string> out;
    for (const auto& e : std::filesystem::directory_iterator(dir_)) {
      out.push_back(e.path().filename().string());
    }
    std::sort(out.begin(), out.end());
    return out;
  }

  std::string dir_;
  std::shared_ptr<DeserializerJSON> reader_ = FactoryJSONImpl().GetDeserializerJSON();
  std::shared_ptr<SerializerJSON> writer_ = FactoryJSONImpl().GetSerializerJSON();
};

using ReadFileTest = TempDir;

// by_value passed as a Target is the by-value form that is refused, while &by_value names the
// record. With a missing file the by-value target still gets JSONFileNotFound, because the file is
// read before the target is checked.
TEST_F(ReadFileTest, ErrorCodes) {
  Put("empty.json", "");
  Put("blank.json", "  \n\n ");
  Put("brace.json", "}{}");
  Put("two.json", R"({"text":"first"}{"text":"second"})");
  // Ends right after a complete member, so the object is unfinished: JSONFailedToDeserialize, not
  // JSONInvalidStream.
  Put("cut.json", R"({"text":"a")");
  std::filesystem::create_directory(Path("dir.json"));
  Sample by_value;
  struct Case {
    std::string path;
    Target target;
    std::string code;
  } cases[] = {
      {"", &by_value, kJSONEmptyFilePath},
      {Path("missing.json"), &by_value, kJSONFileNotFound},
      {Path("missing.json"), by_value, kJSONFileNotFound},  // the file is read first
      {Path("dir.json"), &by_value, kJSONInvalidFilePathOrUnableToRead},
      {Path("empty.json/x"), &by_value, kJSONInvalidFilePathOrUnableToRead},
      {Path("empty.json"), &by_value, kJSONInvalidStream},
      {Path("blank.json"), &by_value, kJSONInvalidStream},
      {Path("brace.json"), &by_value, kJSONInvalidStream},
      {Path("cut.json"), &by_value, kJSONFailedToDeserialize},
      {Path("two.json"), by_value, kJSONNotAPointerOrNil},
      {Path("two.json"), &by_value, ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(CodeOf(reader_->ReadFile(c.target, c.path)), c.code) << c.path;
  }
  // "first" comes from the last case: only the first of the two values in two.json is decoded, and
  // every earlier case failed before filling a field.
  EXPECT_EQ(by_value.Text, "first");
}

// The cause must be the operating system's error itself, carrying ENOENT. The reference
// dynamic_cast throws if err is not a coded exception, which fails the test.
TEST_F(ReadFileTest, OperatingSystemErrorIsInside) {
  Sample s;
  Error err = reader_->ReadFile(&s, Path("missing.json"));
  auto* os = dynamic_cast<const exception::OsError*>(
      dynamic_cast<const exception::Exception&>(*err).GetInnerError().get());
  ASSERT_NE(os, nullptr);
  EXPECT_EQ(os->Errno(), ENOENT);
}

TEST_F(ReadFileTest, PermissionDenied) {
  // Root bypasses permission bits, so the mode-0 file would be read and the case would say
  // nothing.
  if (::geteuid() == 0) GTEST_SKIP() << "root reads files whatever their mode";
  Put("secret.json", "{}");
  ::chmod(Path("secret.json").c_str(), 0);
  Sample s;
  EXPECT_EQ(CodeOf(reader_->ReadFile(&s, Path("secret.json"))), kJSONFilePermissionDenied);
}

// A FIFO at the path (no writer) used to block the read for ever; a file
// beyond the size limit is refused on its size, before any of it is read (the
// size in the message comes from the open file, not from reading it), also
// when its text is a valid document.
TEST_F(ReadFileTest, SpecialAndOversizedFiles) {
  // A FIFO with no writer, opened without the non-blocking open, would block this test for ever.
  ASSERT_EQ(::mkfifo(Path("fifo.json").c_str(), 0600), 0);
  // 9 bytes of prefix plus kMaxFileBytes-10 letters plus 2 closing bytes make 4194305, one over
  // the limit, although the text is valid.
  const std::string valid_over = R"({"text":")" + std::string(kMaxFileBytes - 10, 'v') + "\"}";
  Put("valid-over.json", valid_over);
  // One letter fewer than valid_over gives exactly kMaxFileBytes, which the final ASSERT confirms;
  // it must be accepted.
  const std::string valid_at = R"({"text":")" + std::string(kMaxFileBytes - 11, 'v') + "\"}";
  Put("valid-at.json", valid_at);
  Put("sparse.json", "{}");
  // Truncating to 2^40 bytes makes a sparse file of 1099511627776 bytes that takes almost no disk.
  // It is refused on its size alone.
  ASSERT_EQ(::truncate(Path("sparse.json").c_str(), off_t{1} << 40), 0);
  struct Case {
    const char* name;
    std::string code;
    std::string inner;
  } cases[] = {
      {"fifo.json", kJSONInvalidFilePathOrUnableToRead,
       "read " + Path("fifo.json") + ": not a regular file"},
      {"valid-over.json", kJSONInvalidFilePathOrUnableToRead,
       "read " + Path("valid-over.json") +
           ": file of 4194305 bytes is larger than the limit of 4194304 bytes"},
      {"sparse.json", kJSONInvalidFilePathOrUnableToRead,
       "read " + Path("sparse.json") +
           ": file of 1099511627776 bytes is larger than the limit of 4194304 bytes"},
      {"valid-at.json", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Sample s;
    Error err = reader_->ReadFile(&s, Path(c.name));
    EXPECT_EQ(CodeOf(err), c.code);
    EXPECT_EQ(InnerMessage(err), c.inner);
  }
  ASSERT_EQ(valid_at.size(), kMaxFileBytes);
}

TEST_F(ReadFileTest, LinksFollowedOrRefused) {
  Put("real.json", R"({"text":"via link"})");
  std::filesystem::create_symlink(Path("real.json"), Path("link.json"));
  Sample followed;
  ASSERT_EQ(reader_->ReadFile(&followed, Path("link.json"), Links::kFollow), nullptr);
  EXPECT_EQ(followed.Text, "via link");
  Sample refused;
  Error err = reader_->ReadFile(&refused, Path("link.json"), Links::kRefuse);
  EXPECT_EQ(CodeOf(err), kJSONInvalidFilePathOrUnableToRead);
  EXPECT_EQ(InnerMessage(err),
            "open " + Path("link.json") + ": refusing to follow a symbolic link");
  // Nothing was decoded, because the link was never opened.
  EXPECT_EQ(refused.Text, "");
  // A link further up the path is followed either way.
  std::filesystem::create_directory(Path("d"));
  Put("d/f.json", R"({"text":"below"})");
  std::filesystem::create_directory_symlink(Path("d"), Path("dlink"));
  // Only the last path component is checked, so the directory link is followed even with kRefuse.
  ASSERT_EQ(reader_->ReadFile(&refused, Path("dlink/f.json"), Links::kRefuse), nullptr);
  EXPECT_EQ(refused.Text, "below");
}

// Every field kind takes part in the comparison, nested records included.
TEST(SameFieldsTest, EachFieldCounts) {
  struct Case {
    const char* name;
    void (*change)(Sample&);
  } cases[] = {
      {"text", [](Sample& s) { s.Text = "other"; }},
      {"number", [](Sample& s) { s.Number = 2; }},
      {"instant", [](Sample& s) { s.When = runtime::util::FromUnix(7); }},
      {"level", [](Sample& s) { s.Level = runtime::logger::DEBUG(); }},
      {"map", [](Sample& s) { s.Tags["k"] = "w"; }},
      {"nested record", [](Sample& s) { s.Nested.Count = 10; }},
      {"second of two keys in another case", [](Sample& s) { s.UpperID = "x"; }},
  };
  const Sample base = Before();
  EXPECT_TRUE(SameFields(base, Before()));
  for (const auto& c : cases) {
    Sample changed = Before();
    c.change(changed);
    EXPECT_FALSE(SameFields(base, changed)) << c.name;
  }
}

// An empty string gets its own code, JSONBlankString, while white space alone is JSONInvalidStream
// like an empty stream. "Text" folds onto "text".
TEST(ReadStringTest, EmptyAndBlank) {
  auto reader = FactoryJSONImpl().GetDeserializerJSON();
  Sample s;
  EXPECT_EQ(CodeOf(reader->ReadString(&s, "")), kJSONBlankString);
  EXPECT_EQ(CodeOf(reader->ReadString(&s, "   ")), kJSONInvalidStream);
  EXPECT_EQ(reader->ReadString(&s, R"({"Text":"x"})"), nullptr);
  EXPECT_EQ(s.Text, "x");
}

// Classification goes by the operating-system error number, not the words: a plain error reading
// "no such file or directory" is unknown. EPERM counts as denied like EACCES, while EISDIR and
// ENOTDIR have no code.
TEST(GetOsErrorMessageTest, Classifies) {
  struct Case {
    Error err;
    bool known;
    std::string code;
  } cases[] = {
      {nullptr, false, ""},
      {exception::MakeError("no such file or directory"), false, ""},
      {exception::MakeOsError("open", "/x", ENOENT), true, kJSONFileNotFound},
      {exception::MakeOsError("open", "/x", EACCES), true, kJSONFilePermissionDenied},
      {exception::MakeOsError("open", "/x", EPERM), true, kJSONFilePermissionDenied},
      {exception::MakeOsError("read", "/x", EISDIR), false, ""},
      {exception::MakeOsError("open", "/x", ENOTDIR), false, ""},
  };
  for (const auto& c : cases) {
    const OsErrorCode got = GetOsErrorMessage(c.err);
    EXPECT_EQ(got.Known, c.known) << exception::MessageOf(c.err);
    EXPECT_EQ(got.Code, c.code) << exception::MessageOf(c.err);
  }
}

// One field keyed "Value". Its written document is the string plus a fixed 19-byte frame, which
// the size-limit test relies on.
struct OneString {
  std::string Value;
};

// Every write fails, so the writer's error path runs.
class FailingWriter : public io::Writer {
 public:
  Error Write(std::string_view) override { return exception::MakeError("disk full"); }
};

}  // namespace

template <>
struct Describe<OneString> {
  static Record Fields(OneString& r) { return {Field::String("Value", &r.Value)}; }
};

namespace {

TEST(SerializeTest, Layout) {
  auto writer = FactoryJSONImpl().GetSerializerJSON();
  Sample s = Before();
  s.Text = "<a & b>";
  s.Tags = {{"z", "1"}, {"a", "2"}};
  auto [bytes, err] = writer->WriteByteStream(s);
  ASSERT_EQ(err, nullptr);
  EXPECT_EQ(bytes,
            "{\n"
            "   \"text\": \"\\u003ca \\u0026 b\\u003e\",\n"
            "   \"number\": 1,\n"
            "   \"when\": \"2020-01-02T03:04:05Z\",\n"
            "   \"level\": \"WARN\",\n"
            "   \"tags\": {\n"
            "      \"a\": \"2\",\n"
            "      \"z\": \"1\"\n"
            "   },\n"
            "   \"nested\": {\n"
            "      \"name\": \"n0\",\n"
            "      \"count\": 9\n"
            "   },\n"
            "   \"id\": \"\",\n"
            "   \"ID\": \"\"\n"
            "}\n");

  // Writing to a stream gives the same layout, closing newline included.
  io::StringWriter out;
  ASSERT_EQ(writer->Write(out, OneString{"x"}), nullptr);
  EXPECT_EQ(out.str(), "{\n   \"Value\": \"x\"\n}\n");
}

TEST(SerializeTest, Failures) {
  auto writer = FactoryJSONImpl().GetSerializerJSON();
  FailingWriter failing;
  // The stream's error comes back under ErrJSONFailedToSerialize, with the stream's message as the
  // cause.
  Error err = writer->Write(failing, OneString{"x"});
  EXPECT_EQ(CodeOf(err), kErrJSONFailedToSerialize);
  EXPECT_EQ(InnerMessage(err), "disk full");

  Sample unset_level;  // an unset level has no JSON form
  io::StringWriter out;
  EXPECT_EQ(CodeOf(writer->Write(out, unset_level)), kErrJSONFailedToSerialize);
  // Nothing reaches the stream: the text is built in full before the single write, so a value that
  // cannot be written leaves no partial output.
  EXPECT_EQ(out.str(), "");

  // NaN has no JSON form. WriteByteStream then fails and returns empty bytes.
  nlohmann::json nan = {{"x", std::nan("")}};
  auto [bytes, nerr] = writer->WriteByteStream(nan);
  EXPECT_EQ(CodeOf(nerr), kErrJSONFailedToSerialize);
  EXPECT_EQ(bytes, "");
}

using WriteFileTest = TempDir;

// The old file is 4096 bytes, longer than the new document, so exact content shows no old tail
// survives. Names shows the temporary file was renamed away.
TEST_F(WriteFileTest, ReplacesContentAndKeepsMode) {
  Put("cfg.json", std::string(4096, 'x'));
  ::chmod(Path("cfg.json").c_str(), 0640);
  ASSERT_EQ(writer_->WriteFile(Path("cfg.json"), OneString{"new"}), nullptr);
  EXPECT_EQ(Get("cfg.json"), "{\n   \"Value\": \"new\"\n}\n");
  struct stat st {};
  ASSERT_EQ(::stat(Path("cfg.json").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0640u);
  EXPECT_EQ(Names(), std::vector<std::string>{"cfg.json"});
}

// The check before the replacement sees the new document on disk beside the
// old file: a refusal comes back unchanged and leaves the old file and no
// temporary file; a mode the file was given meanwhile is the one it keeps.
TEST_F(WriteFileTest, TheFileAsItIsRightBeforeTheRenameWins) {
  Put("cfg.json", "{\"old\": true}\n");
  ::chmod(Path("cfg.json").c_str(), 0664);
  size_t files_seen = 0;
  Error refused = exception::MakeError("refused");
  // Inside the hook the directory holds two entries, the old file and the new document's temporary
  // file.
  Error err = writer_->WriteFile(Path("cfg.json"), OneString{"new"}, Links::kFollow, [&] {
    files_seen = Names().size();
    return refused;
  });
  // The hook's own Error object comes back, compared by identity, not a coded wrapper.
  EXPECT_EQ(err, refused);
  EXPECT_EQ(files_seen, 2u);
  EXPECT_EQ(Get("cfg.json"), "{\"old\": true}\n");
  EXPECT_EQ(Names(), std::vector<std::string>{"cfg.json"});

  // The chmod in the hook changes the old file after the document was written. The replaced file
  // ending up 0600 shows the mode is read right before the rename.
  ASSERT_EQ(writer_->WriteFile(Path("cfg.json"), OneString{"new"}, Links::kFollow,
                               [&]() -> Error {
                                 ::chmod(Path("cfg.json").c_str(), 0600);
                                 return nullptr;
                               }),
            nullptr);
  EXPECT_EQ(Get("cfg.json"), "{\n   \"Value\": \"new\"\n}\n");
  struct stat st {};
  ASSERT_EQ(::stat(Path("cfg.json").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
}

TEST_F(WriteFileTest, NewFileModeFollowsUmask) {
  // 0666 with umask 027 gives 0640. The umask is process-wide, so it is restored right after the
  // call.
  mode_t old = ::umask(027);
  Error err = writer_->WriteFile(Path("new.json"), OneString{"v"});
  ::umask(old);
  ASSERT_EQ(err, nullptr);
  struct stat st {};
  ASSERT_EQ(::stat(Path("new.json").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0640u);
}

TEST_F(WriteFileTest, FailedWriteKeepsOldFile) {
  Put("cfg.json", "{\"old\": true}\n");
  // Serialization fails on the unset level before anything is written, so the old file stays and
  // no temporary file is left.
  Sample unset_level;
  EXPECT_EQ(CodeOf(writer_->WriteFile(Path("cfg.json"), unset_level)), kErrJSONFailedToSerialize);
  EXPECT_EQ(Get("cfg.json"), "{\"old\": true}\n");
  EXPECT_EQ(Names(), std::vector<std::string>{"cfg.json"});
}

// A directory at the path and a path under a missing directory both give ErrJSONFileCreateError,
// and neither leaves anything behind in the test directory.
TEST_F(WriteFileTest, ErrorCodes) {
  std::filesystem::create_directory(Path("dir"));
  EXPECT_EQ(CodeOf(writer_->WriteFile("", OneString{})), kJSONEmptyFilePath);
  EXPECT_EQ(CodeOf(writer_->WriteFile(Path("dir"), OneString{})), kErrJSONFileCreateError);
  EXPECT_EQ(CodeOf(writer_->WriteFile(Path("nowhere/cfg.json"), OneString{})),
            kErrJSONFileCreateError);
  EXPECT_EQ(Names(), std::vector<std::string>{"dir"});
}

TEST_F(WriteFileTest, SymbolicLinkStaysALink) {
  Put("real.json", "{}");
  std::filesystem::create_symlink(Path("real.json"), Path("link.json"));
  ASSERT_EQ(writer_->WriteFile(Path("link.json"), OneString{"via link"}), nullptr);
  // The link is still a link after the rename, and its target real.json holds the new document.
  EXPECT_TRUE(std::filesystem::is_symlink(Path("link.json")));
  EXPECT_EQ(Get("real.json"), "{\n   \"Value\": \"via link\"\n}\n");
}

TEST_F(WriteFileTest, RefusedLinkIsLeftAsItIs) {
  Put("real.json", "{}");
  std::filesystem::create_symlink(Path("real.json"), Path("link.json"));
  std::filesystem::create_symlink(Path("gone.json"), Path("dangling.json"));
  // A dangling link is refused too, so the refusal does not depend on the link's target existing,
  // and no file is created for it.
  for (const char* name : {"link.json", "dangling.json"}) {
    SCOPED_TRACE(name);
    Error err = writer_->WriteFile(Path(name), OneString{"x"}, Links::kRefuse);
    EXPECT_EQ(CodeOf(err), kErrJSONFileCreateError);
    EXPECT_EQ(InnerMessage(err), "open " + Path(name) + ": refusing to follow a symbolic link");
    EXPECT_TRUE(std::filesystem::is_symlink(Path(name)));
  }
  EXPECT_EQ(Get("real.json"), "{}");
  EXPECT_EQ(Names(), (std::vector<std::string>{"dangling.json", "link.json", "real.json"}));
}

// Through a followed link the temporary file lies beside the file replaced,
// and that is where the leftovers of a killed write are looked for.
TEST_F(WriteFileTest, TemporaryFilesOfALinkedTarget) {
  // Leftovers are named "." + name + ".tmp-" + six characters, matching WriteFile's template.
  std::filesystem::create_directory(Path("real"));
  Put("real/cfg.json", "{}");
  std::filesystem::create_symlink(Path("real/cfg.json"), Path("cfg.json"));
  Put("real/.cfg.json.tmp-a1B2c3", "{");
  Put(".cfg.json.tmp-a1B2c3", "{");  // beside the link: not this target's
  // Both leftovers were just created, so with a 60-second min_age neither is old enough.
  EXPECT_EQ(writer_->RemoveTempFiles(Path("cfg.json"), Links::kFollow, std::chrono::seconds(60)),
            0);
  // With min_age 0 only the leftover beside the linked target is removed; the one beside the link
  // is not this path's.
  EXPECT_EQ(writer_->RemoveTempFiles(Path("cfg.json"), Links::kFollow, std::chrono::seconds(0)), 1);
  EXPECT_FALSE(std::filesystem::exists(Path("real/.cfg.json.tmp-a1B2c3")));
  EXPECT_TRUE(std::filesystem::exists(Path(".cfg.json.tmp-a1B2c3")));
  ASSERT_EQ(writer_->WriteFile(Path("cfg.json"), OneString{"v"}), nullptr);
  EXPECT_EQ(Get("real/cfg.json"), "{\n   \"Value\": \"v\"\n}\n");
}

// The limit holds for the text as written, closing newline included: a
// document of a few kilobytes written deep gets its size from the indentation.
TEST_F(WriteFileTest, OversizedDocumentIsRefused) {
  // Its compact text is about 60 KB, but the 30000 zeros sit 64 levels deep, each on a line of 192
  // blanks plus "0,", about 195 bytes. 30000 × 195 is roughly 5.85 MB, over the 4194304-byte
  // limit.
  nlohmann::json deep = nlohmann::json::array();
  deep.get_ref<nlohmann::json::array_t&>().assign(30000, 0);
  for (int i = 0; i < kMaxNestingDepth - 2; ++i) deep = nlohmann::json::array({std::move(deep)});
  nlohmann::json deep_doc = {{"a", std::move(deep)}};
  // {\n   "Value": "<text>"\n}\n is 19 bytes around the text.
  struct Case {
    const char* name;
    Value value;
    bool refused;
  };
  // 19 framing bytes plus kMaxFileBytes-19 letters make exactly the limit; over_limit is one byte
  // longer.
  OneString at_limit{std::string(kMaxFileBytes - 19, 'x')};
  OneString over_limit{std::string(kMaxFileBytes - 18, 'x')};
  const Case cases[] = {
      {"deep", deep_doc, true},
      {"one byte over", over_limit, true},
      {"exactly at the limit", at_limit, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts from the same small file, so a refusal can be seen to leave it untouched.
    Put("cfg.json", "{}");
    Error err = writer_->WriteFile(Path("cfg.json"), c.value);
    EXPECT_EQ(IsOverSizeLimit(err), c.refused);
    if (c.refused) {
      EXPECT_EQ(CodeOf(err), kErrJSONFailedToSerialize);
      EXPECT_EQ(InnerMessage(err),
                "json: the document's text is larger than the limit of 4194304 bytes");
      EXPECT_EQ(Get("cfg.json"), "{}");
    } else {
      EXPECT_EQ(err, nullptr);
      EXPECT_EQ(Get("cfg.json").size(), kMaxFileBytes);
    }
    EXPECT_EQ(Names(), std::vector<std::string>{"cfg.json"});
  }
  // A failure that is not a size refusal, here the empty path, must not be reported as one.
  EXPECT_FALSE(IsOverSizeLimit(writer_->WriteFile("", OneString{})));
}

TEST_F(WriteFileTest, ReaderNeverSeesAPartialDocument) {
  // Documents of different lengths: an in-place rewrite would expose an empty
  // or mixed file to a concurrent reader.
  const std::string path = Path("cfg.json");
  // Lengths cycle from 0 to 3000 letters in steps of 500, so a document shrinking or growing in
  // place would show as a read failure.
  ASSERT_EQ(writer_->WriteFile(path, OneString{"start"}), nullptr);
  std::atomic<bool> done{false};
  std::thread rewriter([&] {
    for (int i = 0; i < 100; ++i) {
      EXPECT_EQ(
          writer_->WriteFile(path, OneString{std::string(static_cast<size_t>(i % 7) * 500, 'a')}),
          nullptr);
    }
    // Set only after the last write, so the reader loop goes on for the whole rewriting.
    done = true;
  });
  int reads = 0, failures = 0;
  // The reads == 0 term gives at least one read even if the writer finishes before this loop
  // starts.
  while (!done || reads == 0) {
    OneString r;
    // Every read must decode fully: an empty, cut or mixed file would fail here.
    if (reader_->ReadFile(&r, path) != nullptr) ++failures;
    ++reads;
  }
  rewriter.join();
  EXPECT_EQ(failures, 0) << "of " << reads << " reads";
}

}  // namespace
}  // namespace common::json
