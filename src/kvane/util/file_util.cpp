#include "kvane/util/file_util.h"

#include <sys/stat.h>

#include "common/runtime/util/format.h"

namespace kvane::util {

std::pair<std::shared_ptr<common::procParser::Data>, Error> fileUtilImpl::GetData(
    const std::string& path, const std::string& separator) {
  common::procParser::Config config;
  config.ParserMode = common::procParser::ModeSeparator;
  config.IgnoreNewLine = false;
  config.KeyField = 0;
  config.Separator = separator;

  // Whatever stat cannot see (a missing file, a denied directory) is left to
  // the open, whose error is the one callers know.
  struct stat st;
  if (::stat(path.c_str(), &st) == 0) {
    if (!S_ISREG(st.st_mode)) {
      return {nullptr, common::runtime::util::Errorf("read %s: not a regular file", {path})};
    }
    if (st.st_size > kMaxSystemFileBytes) {
      return {nullptr, common::runtime::util::Errorf("read %s: larger than %d bytes",
                                                     {path, kMaxSystemFileBytes})};
    }
  }

  auto [stream, err] = environment->GetFileReader(path);
  if (err) return {nullptr, err};
  if (!stream) return {nullptr, nullptr};
  auto [data, parseErr] = parser->Parse(config, *stream);
  (void)stream->Close();  // everything wanted has been read
  if (parseErr) return {nullptr, parseErr};
  return {data, nullptr};
}

std::shared_ptr<FileUtil> GetFileUtil() {
  return std::make_shared<fileUtilImpl>(common::env::GetEnv(), common::procParser::GetParser());
}

}  // namespace kvane::util
