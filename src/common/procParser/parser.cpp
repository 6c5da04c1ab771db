/*
 * Reads a stream line by line through a reader from one factory and splits each line with a
 * handler picked by the config's mode from another. Every line goes into Lines, and a line with
 * fields also goes into Map under its key field, where a later equal key replaces an earlier one.
 * Only the reader's end-of-file ends with data; any other error discards every line.
 */
#include "common/procParser/parser.h"

#include "common/exception/exception.h"
#include "common/runtime/util/format.h"

namespace common::procParser {

std::pair<std::shared_ptr<Data>, Error> simpleParser::Parse(const Config& config,
                                                            common::io::ReadCloser& stream) {
  std::unique_ptr<modeHandler> handler =
      dependencies.modeHandlerFactory->GetModeHandler(config.ParserMode);
  // The mode is checked before any reader exists, so an unknown mode reads nothing.
  if (!handler) {
    return {nullptr, common::runtime::util::Errorf("unknown parser mode %d", {config.ParserMode})};
  }
  std::unique_ptr<procReader> reader = dependencies.procReaderFactory->GetReader(config, stream);
  auto data = std::make_shared<Data>();
  for (;;) {
    auto [text, err] = reader->ReadLine();
    if (err) {
      if (IsEndOfFile(err)) return {data, nullptr};
      return {nullptr, err};
    }
    if (config.IgnoreNewLine && text.empty()) continue;
    Line line = handler->HandleLine(text, config);
    if (!line.Values.empty()) {
      // Both negative and too large indexes fail: KeyField 5 on "a:b" ends the whole parse.
      if (config.KeyField < 0 || static_cast<size_t>(config.KeyField) >= line.Values.size()) {
        return {nullptr, common::exception::New(kIndexOutOfRange)};
      }
      data->Map[line.Values[static_cast<size_t>(config.KeyField)]] = line;
    }
    data->Lines.push_back(std::move(line));
  }
}

std::shared_ptr<Parser> ParserFactoryImpl::GetParser() {
  return std::make_shared<simpleParser>(ParserDependencies{
      std::make_shared<modeHandlerFactoryImpl>(), std::make_shared<procReaderFactoryImpl>()});
}

std::shared_ptr<Parser> GetParser() { return ParserFactoryImpl().GetParser(); }

}  // namespace common::procParser
