#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "common/procParser/config.h"

namespace common::procParser {

// The fields of text cut at sep: the text is trimmed of white space, then
// cut at every sep; each piece is trimmed and empty pieces are dropped, so
// the positions of later fields shift down. An empty sep cuts between
// characters.
std::vector<std::string> splitLines(std::string_view text, std::string_view sep);

// Splits one line into its fields.
class modeHandler {
 public:
  virtual ~modeHandler() = default;
  virtual Line HandleLine(std::string_view line, const Config& config) = 0;
};

class ModeKeyValueHandler : public modeHandler {
 public:
  Line HandleLine(std::string_view line, const Config& config) override;
};

class ModeTabularHandler : public modeHandler {
 public:
  Line HandleLine(std::string_view line, const Config& config) override;
};

class ModeSeparatorHandler : public modeHandler {
 public:
  Line HandleLine(std::string_view line, const Config& config) override;
};

class modeHandlerFactory {
 public:
  virtual ~modeHandlerFactory() = default;
  // The handler of mode, or null for a value that names no mode.
  virtual std::unique_ptr<modeHandler> GetModeHandler(Mode mode) = 0;
};

class modeHandlerFactoryImpl : public modeHandlerFactory {
 public:
  std::unique_ptr<modeHandler> GetModeHandler(Mode mode) override;
};

}  // namespace common::procParser
