#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <utility>

#include "common/env/env.h"
#include "common/exception/error.h"
#include "common/procParser/parser.h"

namespace kvane::util {

using common::exception::Error;

// The largest system file GetData reads (a host's group file is at most a
// few megabytes).
inline constexpr int64_t kMaxSystemFileBytes = 64 << 20;

// Reads a system file of separated fields through the line parser.
class FileUtil {
 public:
  virtual ~FileUtil() = default;
  // The whole file in separator mode (key field 0, empty lines kept). The
  // open error and the parse error (a failed read among them: the lines read
  // before it are not answered for) come back unchanged, with no data. A path
  // that names something other than a regular file (a FIFO, a device, a
  // directory) or a file over kMaxSystemFileBytes is refused before it is
  // opened, so reading it can neither block nor grow without bound.
  [[nodiscard]] virtual std::pair<std::shared_ptr<common::procParser::Data>, Error> GetData(
      const std::string& path, const std::string& separator) = 0;
};

class fileUtilImpl : public FileUtil {
 public:
  fileUtilImpl(std::shared_ptr<common::env::Env> environment,
               std::shared_ptr<common::procParser::Parser> parser)
      : environment(std::move(environment)), parser(std::move(parser)) {}
  [[nodiscard]] std::pair<std::shared_ptr<common::procParser::Data>, Error> GetData(
      const std::string& path, const std::string& separator) override;

 private:
  std::shared_ptr<common::env::Env> environment;
  std::shared_ptr<common::procParser::Parser> parser;
};

std::shared_ptr<FileUtil> GetFileUtil();

}  // namespace kvane::util
