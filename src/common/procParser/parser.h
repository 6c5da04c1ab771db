// Module common::procParser: the line parser, which splits a stream into lines
// and fields (key-value, tabular or at a separator) for the group file.
// Despite its name it reads nothing under /proc and opens no file.
#pragma once

#include <memory>
#include <utility>

#include "common/exception/error.h"
#include "common/io/stream.h"
#include "common/procParser/config.h"
#include "common/procParser/mode_handler.h"
#include "common/procParser/proc_reader.h"

namespace common::procParser {

using common::exception::Error;

// The coded error of a line that has fields but none at Config::KeyField.
inline constexpr const char* kIndexOutOfRange = "Index out of range";

class Parser {
 public:
  virtual ~Parser() = default;
  // Reads stream to its end (or to its first over-long line, which ends the
  // lines quietly) and splits every line per config. The caller keeps
  // ownership of stream and closes it. Returns the data, or null and the
  // error: the stream's own error when a read fails (so a file is never
  // answered for in part), coded "Index out of range" when a line with
  // fields lacks the key field, or a plain error for a mode that names none.
  [[nodiscard]] virtual std::pair<std::shared_ptr<Data>, Error> Parse(
      const Config& config, common::io::ReadCloser& stream) = 0;
};

// The collaborators of the parser; either may be replaced to change how
// lines are split or read.
struct ParserDependencies {
  std::shared_ptr<procParser::modeHandlerFactory> modeHandlerFactory;
  std::shared_ptr<procParser::procReaderFactory> procReaderFactory;
};

class simpleParser : public Parser {
 public:
  explicit simpleParser(ParserDependencies dependencies) : dependencies(std::move(dependencies)) {}
  [[nodiscard]] std::pair<std::shared_ptr<Data>, Error> Parse(
      const Config& config, common::io::ReadCloser& stream) override;

 private:
  ParserDependencies dependencies;
};

class ParserFactory {
 public:
  virtual ~ParserFactory() = default;
  virtual std::shared_ptr<Parser> GetParser() = 0;
};

class ParserFactoryImpl : public ParserFactory {
 public:
  // A new parser with the default handler and reader factories.
  std::shared_ptr<Parser> GetParser() override;
};

std::shared_ptr<Parser> GetParser();

}  // namespace common::procParser
