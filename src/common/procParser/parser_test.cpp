/*
 * Tests the parser and its line scanner through streams that hand out text in pieces of a chosen
 * size. The cases cover how lines become fields and map entries, how the key field is enforced,
 * where the line limit ends a scan, and why only a true end-of-file ends parsing with data. A
 * scripted reader takes the real reader's place when a test must control the error that ends the
 * lines.
 */
#include "common/procParser/parser.h"

#include <gtest/gtest.h>

#include <cstring>

#include "common/exception/exception.h"

namespace common::procParser {
namespace {

using common::exception::MakeError;
using Fields = std::vector<std::string>;

// Hands out its text in pieces of at most chunk bytes, then optionally fails.
class ChunkedStream : public common::io::ReadCloser {
 public:
  ChunkedStream(std::string text, size_t chunk, Error failAtEnd = nullptr)
      : text_(std::move(text)), chunk_(chunk), fail_(std::move(failAtEnd)) {}
  Error Read(char* buf, size_t size, size_t& got) override {
    ++reads;
    // got is the smallest of the buffer size, the chunk and the bytes left. When the text is used
    // up, got is 0 and failAtEnd is returned, so with the default null the stream just ends with
    // an empty read.
    got = std::min({size, chunk_, text_.size() - pos_});
    std::memcpy(buf, text_.data() + pos_, got);
    pos_ += got;
    return got == 0 ? fail_ : nullptr;
  }
  Error Close() override {
    ++closes;
    return nullptr;
  }
  // The counters let tests check that an unknown mode causes no read and that the parser never
  // closes the stream.
  int reads = 0;
  int closes = 0;

 private:
  std::string text_;
  size_t chunk_;
  size_t pos_ = 0;
  Error fail_;
};

std::vector<Fields> FieldsOf(const Data& data) {
  std::vector<Fields> out;
  for (const Line& l : data.Lines) out.push_back(l.Values);
  return out;
}

// Separator mode with empty lines kept and the first field as key. In this layout
// "sudo:x:27:alice,bob" splits into four fields keyed by "sudo".
const Config kGroupConfig{ModeSeparator, false, 0, ":"};

TEST(ParserTest, LinesAndMap) {
  struct Case {
    const char* name;
    Config config;
    std::string text;
    std::vector<Fields> lines;
    std::map<std::string, Fields> map;
  };
  // EmptyLineSkipped shows that IgnoreNewLine drops only truly empty lines: the " " line in
  // "a:1\n\n \nb:2" stays as a line without fields. LaterKeyWins shows that Map keeps the second
  // "sudo" line while Lines keeps both.
  const Case cases[] = {
      {"GroupLine",
       kGroupConfig,
       "sudo:x:27:alice,bob\n",
       {{"sudo", "x", "27", "alice,bob"}},
       {{"sudo", {"sudo", "x", "27", "alice,bob"}}}},
      {"EmptyStream", kGroupConfig, "", {}, {}},
      {"EmptyLineKeptButNotKeyed",
       kGroupConfig,
       "a:1\n\nb:2",
       {{"a", "1"}, {}, {"b", "2"}},
       {{"a", {"a", "1"}}, {"b", {"b", "2"}}}},
      {"EmptyLineSkipped",
       {ModeSeparator, true, 0, ":"},
       "a:1\n\n \nb:2",
       {{"a", "1"}, {}, {"b", "2"}},
       {{"a", {"a", "1"}}, {"b", {"b", "2"}}}},
      {"LaterKeyWins",
       kGroupConfig,
       "sudo:x:27:alice\nsudo:x:27:bob\n",
       {{"sudo", "x", "27", "alice"}, {"sudo", "x", "27", "bob"}},
       {{"sudo", {"sudo", "x", "27", "bob"}}}},
      {"CrLfLikeLf",
       kGroupConfig,
       "a:1\r\nb:2\r\n\r\n",
       {{"a", "1"}, {"b", "2"}, {}},
       {{"a", {"a", "1"}}, {"b", {"b", "2"}}}},
      {"LoneCrInsideLineIsKept",
       kGroupConfig,
       "a\rb:1\n",
       {{"a\rb", "1"}},
       {{"a\rb", {"a\rb", "1"}}}},
      {"KeyFieldOtherThanFirst",
       {ModeTabular, false, 1, ""},
       "x  k1 y\nz k2\n",
       {{"x", "k1", "y"}, {"z", "k2"}},
       {{"k1", {"x", "k1", "y"}}, {"k2", {"z", "k2"}}}},
      {"KeyValueMode",
       {ModeKeyValue, true, 0, ""},
       "MemTotal:  16384 kB\nMemFree: 1 kB\n",
       {{"MemTotal", "16384", "kB"}, {"MemFree", "1", "kB"}},
       {{"MemTotal", {"MemTotal", "16384", "kB"}}, {"MemFree", {"MemFree", "1", "kB"}}}},
  };
  for (const Case& c : cases) {
    // One byte per read as well as whole: line ends split across reads.
    for (size_t chunk : {size_t{1}, size_t{1} << 20}) {
      ChunkedStream stream(c.text, chunk);
      auto [data, err] = GetParser()->Parse(c.config, stream);
      ASSERT_EQ(err, nullptr) << c.name;
      ASSERT_NE(data, nullptr) << c.name;
      EXPECT_EQ(FieldsOf(*data), c.lines) << c.name << " chunk " << chunk;
      std::map<std::string, Fields> map;
      for (const auto& [k, v] : data->Map) map[k] = v.Values;
      EXPECT_EQ(map, c.map) << c.name;
      EXPECT_EQ(stream.closes, 0) << "the caller closes the stream";
    }
  }
}

TEST(ParserTest, MissingKeyFieldFailsTheWholeParse) {
  // "a:b" has two fields, so key 5 is too large and -1 is negative. The first line already fails,
  // and no partial data is returned.
  for (int key : {5, -1}) {
    ChunkedStream stream("a:b\nsudo:x:27\n", 64);
    auto [data, err] = GetParser()->Parse({ModeSeparator, false, key, ":"}, stream);
    EXPECT_EQ(data, nullptr);
    ASSERT_NE(err, nullptr);
    EXPECT_EQ(common::exception::CodeOf(err), kIndexOutOfRange);
    // The failure must be a coded exception, not a plain error.
    EXPECT_NE(dynamic_cast<const common::exception::Exception*>(err.get()), nullptr);
  }
  // lines without fields are never keyed, so they never fail
  ChunkedStream blank("\n  \n", 64);
  // "\n  \n" gives two lines without fields, so KeyField 5 is never checked and both lines stay in
  // Lines because empty lines are kept.
  auto [data, err] = GetParser()->Parse({ModeSeparator, false, 5, ":"}, blank);
  EXPECT_EQ(err, nullptr);
  ASSERT_NE(data, nullptr);
  EXPECT_EQ(data->Lines.size(), 2u);
}

TEST(ParserTest, LineLimitEndsTheScanQuietly) {
  const size_t max = kMaxLineBytes;
  struct Case {
    const char* name;
    std::string text;
    std::vector<size_t> lineSizes;  // sizes of the lines parsed, first field only
  };
  auto run = [](size_t n) { return std::string(n, 'a'); };
  // The limit counts the line end. In CrLfCountsBothBytes, max-2 bytes plus "\r\n" fit exactly,
  // but max-1 plus "\r\n" is one byte over, so the scan stops after the first line. An unended
  // last line of max bytes fits, and one of max+1 does not.
  const Case cases[] = {
      {"LongestLine", "x\n" + run(max - 1) + "\ny\n", {1, max - 1, 1}},
      {"OneByteTooLong", "x\n" + run(max) + "\ny\n", {1}},
      {"CrLfCountsBothBytes", run(max - 2) + "\r\n" + run(max - 1) + "\r\ny\n", {max - 2}},
      {"UnendedLastLineAtLimit", "x\n" + run(max), {1, max}},
      {"UnendedLastLineTooLong", "x\n" + run(max + 1), {1}},
      {"FarTooLong", run(10 * max) + "\ny\n", {}},
  };
  for (const Case& c : cases) {
    ChunkedStream stream(c.text, 4096);
    auto [data, err] = GetParser()->Parse(kGroupConfig, stream);
    ASSERT_EQ(err, nullptr) << c.name;
    std::vector<size_t> sizes;
    for (const Line& l : data->Lines) sizes.push_back(l.Values.at(0).size());
    EXPECT_EQ(sizes, c.lineSizes) << c.name;
  }
}

TEST(ParserTest, ReadFailureIsReportedNotTakenForTheEnd) {
  const Error failure = MakeError("read: input/output error");
  // The scanner hands out the whole lines read before the failure, never the
  // cut-off rest, then the failure itself, for good.
  ChunkedStream lines("a:1\nb:2", 3, failure);
  procReaderScanner reader(lines);
  EXPECT_EQ(reader.ReadLine(), (std::pair<std::string, Error>{"a:1", nullptr}));
  for (int i = 0; i < 2; ++i) {
    EXPECT_EQ(reader.ReadLine(), (std::pair<std::string, Error>{"", failure}));
  }
  // The parser then gives no data at all rather than part of the file.
  ChunkedStream stream("a:1\nb:2\n", 3, failure);
  auto [data, err] = GetParser()->Parse(kGroupConfig, stream);
  EXPECT_EQ(data, nullptr);
  EXPECT_EQ(err, failure);
}

TEST(ParserTest, ReaderStopsAtEndForGood) {
  ChunkedStream stream("a\n", 64);
  procReaderScanner reader(stream);
  EXPECT_EQ(reader.ReadLine().first, "a");
  for (int i = 0; i < 2; ++i) {
    auto [line, err] = reader.ReadLine();
    EXPECT_EQ(line, "");
    ASSERT_NE(err, nullptr);
    EXPECT_EQ(err->Message(), "End of File");
    EXPECT_TRUE(IsEndOfFile(err));
  }
  EXPECT_EQ(reader.Close(), nullptr);
  // Close on the scanner passes straight through to the stream.
  EXPECT_EQ(stream.closes, 1);
}

TEST(ParserTest, UnknownModeFailsBeforeReading) {
  ChunkedStream stream("a:1\n", 64);
  // 99 matches no mode.
  auto [data, err] = GetParser()->Parse({99, false, 0, ":"}, stream);
  EXPECT_EQ(data, nullptr);
  ASSERT_NE(err, nullptr);
  EXPECT_EQ(stream.reads, 0);
}

// A reader that yields its lines and then a given error.
class ScriptedReader : public procReader {
 public:
  // Yields its lines in order, then returns end for every later call.
  ScriptedReader(std::vector<std::string> lines, Error end)
      : lines_(std::move(lines)), end_(std::move(end)) {}
  Error Close() override { return nullptr; }
  std::pair<std::string, Error> ReadLine() override {
    if (next_ < lines_.size()) return {lines_[next_++], nullptr};
    return {"", end_};
  }

 private:
  std::vector<std::string> lines_;
  size_t next_ = 0;
  Error end_;
};

class ScriptedReaderFactory : public procReaderFactory {
 public:
  explicit ScriptedReaderFactory(Error end) : end_(std::move(end)) {}
  // Ignores the config and the stream, and always yields the single line "k:v".
  std::unique_ptr<procReader> GetReader(const Config&, common::io::ReadCloser&) override {
    return std::make_unique<ScriptedReader>(std::vector<std::string>{"k:v"}, end_);
  }

 private:
  Error end_;
};

TEST(ParserTest, OnlyEndOfFileEndsParsingWithData) {
  struct Case {
    Error end;
    bool wantData;
  };
  // The end is told by its type: a failure whose text happens to match is
  // still a failure.
  const Case cases[] = {
      {EndOfFile(), true}, {MakeError("End of File"), false}, {MakeError("disk on fire"), false}};
  for (const Case& c : cases) {
    simpleParser parser({std::make_shared<modeHandlerFactoryImpl>(),
                         std::make_shared<ScriptedReaderFactory>(c.end)});
    // The scripted factory never reads this stream.
    ChunkedStream unused("", 1);
    auto [data, err] = parser.Parse(kGroupConfig, unused);
    if (c.wantData) {
      EXPECT_EQ(err, nullptr);
      ASSERT_NE(data, nullptr);
      EXPECT_EQ(data->Lines.size(), 1u);
    } else {
      EXPECT_EQ(data, nullptr);
      EXPECT_EQ(err, c.end);
    }
  }
}

}  // namespace
}  // namespace common::procParser
