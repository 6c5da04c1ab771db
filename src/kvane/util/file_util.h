#pragma once

#include <memory>
#include <string>
#include <utility>

#include "common/env/env.h"
#include "common/exception/error.h"
#include "common/procParser/parser.h"

namespace kvane::util {

using common::exception::Error;

// Reads a system file of separated fields through the line parser.
class FileUtil {
 public:
  virtual ~FileUtil() = default;
  // The whole file in separator mode (key field 0, empty lines kept). The
  // open error and the parse error come back unchanged, with no data.
  virtual std::pair<std::shared_ptr<common::procParser::Data>, Error> GetData(
      const std::string& path, const std::string& separator) = 0;
};

class fileUtilImpl : public FileUtil {
 public:
  fileUtilImpl(std::shared_ptr<common::env::Env> environment,
               std::shared_ptr<common::procParser::Parser> parser)
      : environment(std::move(environment)), parser(std::move(parser)) {}
  std::pair<std::shared_ptr<common::procParser::Data>, Error> GetData(
      const std::string& path, const std::string& separator) override;

 private:
  std::shared_ptr<common::env::Env> environment;
  std::shared_ptr<common::procParser::Parser> parser;
};

std::shared_ptr<FileUtil> GetFileUtil();

}  // namespace kvane::util
