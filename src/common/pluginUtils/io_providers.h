#pragma once

#include "common/io/stream.h"

namespace common::pluginUtils {

// Provider of the request stream.
class PluginIOReader {
 public:
  virtual ~PluginIOReader() = default;
  virtual io::Reader* GetReader() = 0;
};

// Provider of the response stream.
class PluginIOWriter {
 public:
  virtual ~PluginIOWriter() = default;
  virtual io::Writer* GetWriter() = 0;
};

// The process's standard input and output; never closed here.
class StandardIOReaderImpl : public PluginIOReader {
 public:
  io::Reader* GetReader() override;
};
class StandardIOWriterImpl : public PluginIOWriter {
 public:
  io::Writer* GetWriter() override;
};

}  // namespace common::pluginUtils
