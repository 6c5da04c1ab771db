#include "common/pluginUtils/io_providers.h"

#include <memory>

namespace common::pluginUtils {

// One stream per standard descriptor for the whole process; neither is ever
// closed here, so other users of the descriptors are not disturbed.
io::Reader* StandardIOReaderImpl::GetReader() {
  static const std::unique_ptr<io::ReadCloser> in = io::NewFdReader(0, false);
  return in.get();
}

io::Writer* StandardIOWriterImpl::GetWriter() {
  static const std::unique_ptr<io::WriteCloser> out = io::NewFdWriter(1, false);
  return out.get();
}

}  // namespace common::pluginUtils
