#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <utility>

#include "common/exception/error.h"
#include "common/procParser/parser.h"
#include "kvane/util/host_file.h"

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
  // before it are not answered for) come back unchanged, with no data. The
  // file is opened as host files are (HostFiles): something other than a
  // regular file (a FIFO, a device, a directory) is refused at once, and a
  // file over kMaxSystemFileBytes fails the read, so reading it can neither
  // block nor grow without bound.
  [[nodiscard]] virtual std::pair<std::shared_ptr<common::procParser::Data>, Error> GetData(
      const std::string& path, const std::string& separator) = 0;
};

class fileUtilImpl : public FileUtil {
 public:
  fileUtilImpl(std::shared_ptr<HostFiles> files, std::shared_ptr<common::procParser::Parser> parser)
      : files(std::move(files)), parser(std::move(parser)) {}
  [[nodiscard]] std::pair<std::shared_ptr<common::procParser::Data>, Error> GetData(
      const std::string& path, const std::string& separator) override;

 private:
  std::shared_ptr<HostFiles> files;
  std::shared_ptr<common::procParser::Parser> parser;
};

std::shared_ptr<FileUtil> GetFileUtil();

}  // namespace kvane::util
