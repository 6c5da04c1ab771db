#include "common/procParser/mode_handler.h"

#include <cstdint>

#include "common/env/text.h"

namespace common::procParser {
namespace {

void appendField(std::vector<std::string>& fields, std::string_view piece) {
  piece = common::env::TrimSpace(piece);
  if (!piece.empty()) fields.emplace_back(piece);
}

// Byte length of the UTF-8 sequence led by b; 1 for anything that leads none.
size_t sequenceLength(uint8_t b) {
  if ((b & 0xE0) == 0xC0) return 2;
  if ((b & 0xF0) == 0xE0) return 3;
  if ((b & 0xF8) == 0xF0) return 4;
  return 1;
}

}  // namespace

std::vector<std::string> splitLines(std::string_view text, std::string_view sep) {
  std::vector<std::string> fields;
  text = common::env::TrimSpace(text);
  if (text.empty()) return fields;
  if (sep.empty()) {
    for (size_t pos = 0; pos < text.size();) {
      size_t len = sequenceLength(static_cast<uint8_t>(text[pos]));
      if (len > text.size() - pos) len = text.size() - pos;
      appendField(fields, text.substr(pos, len));
      pos += len;
    }
    return fields;
  }
  size_t start = 0;
  for (;;) {
    size_t found = text.find(sep, start);
    if (found == std::string_view::npos) {
      appendField(fields, text.substr(start));
      return fields;
    }
    appendField(fields, text.substr(start, found - start));
    start = found + sep.size();
  }
}

Line ModeKeyValueHandler::HandleLine(std::string_view line, const Config&) {
  Line out;
  for (const std::string& piece : splitLines(line, ":")) {
    for (std::string& field : splitLines(piece, " ")) out.Values.push_back(std::move(field));
  }
  return out;
}

Line ModeTabularHandler::HandleLine(std::string_view line, const Config&) {
  return Line{splitLines(line, " ")};
}

Line ModeSeparatorHandler::HandleLine(std::string_view line, const Config& config) {
  return Line{splitLines(line, config.Separator)};
}

std::unique_ptr<modeHandler> modeHandlerFactoryImpl::GetModeHandler(Mode mode) {
  switch (mode) {
    case ModeKeyValue:
      return std::make_unique<ModeKeyValueHandler>();
    case ModeTabular:
      return std::make_unique<ModeTabularHandler>();
    case ModeSeparator:
      return std::make_unique<ModeSeparatorHandler>();
    default:
      return nullptr;
  }
}

}  // namespace common::procParser
