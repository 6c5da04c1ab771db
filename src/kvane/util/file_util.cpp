#include "kvane/util/file_util.h"

namespace kvane::util {

std::pair<std::shared_ptr<common::procParser::Data>, Error> fileUtilImpl::GetData(
    const std::string& path, const std::string& separator) {
  common::procParser::Config config;
  config.ParserMode = common::procParser::ModeSeparator;
  config.IgnoreNewLine = false;
  config.KeyField = 0;
  config.Separator = separator;

  auto [stream, err] = files->Open(path, kMaxSystemFileBytes);
  if (err) return {nullptr, err};
  if (!stream) return {nullptr, nullptr};
  auto [data, parseErr] = parser->Parse(config, *stream);
  (void)stream->Close();  // everything wanted has been read
  if (parseErr) return {nullptr, parseErr};
  return {data, nullptr};
}

std::shared_ptr<FileUtil> GetFileUtil() {
  return std::make_shared<fileUtilImpl>(GetHostFiles(), common::procParser::GetParser());
}

}  // namespace kvane::util
