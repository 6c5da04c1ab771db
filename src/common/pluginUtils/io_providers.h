// Module common::pluginUtils: the request and response streams over standard
// input and output, and the transaction tag of log lines (transaction.h).
// The deadline and stop handling under them is common/io's.
#pragma once

#include <chrono>
#include <memory>

#include "common/io/run_bounds.h"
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

// The process's standard input, read with one deadline for the whole
// request: header block and body together must arrive within
// requestTimeout of the first read, or reading fails with "reading the
// request timed out after N s". Never closed here.
class StandardIOReaderImpl : public PluginIOReader {
 public:
  explicit StandardIOReaderImpl(std::chrono::seconds requestTimeout);
  // Bounded by the run instead: reading fails at run.Deadline ("reading the
  // request timed out after <runTimeout> s") or once the run is stopped.
  StandardIOReaderImpl(const io::RunBounds& run, std::chrono::seconds runTimeout);
  io::Reader* GetReader() override;

 private:
  std::unique_ptr<io::Reader> in_;
};

// The process's standard output; never closed here. Default-made, writes
// wait as long as they must; made with the run's bounds, writing waits for
// room only until the run's deadline ("writing the response timed out after
// <runTimeout> s") and not at all once the run is stopped (NewRunWriter).
class StandardIOWriterImpl : public PluginIOWriter {
 public:
  StandardIOWriterImpl() = default;
  StandardIOWriterImpl(const io::RunBounds& run, std::chrono::seconds runTimeout);
  io::Writer* GetWriter() override;

 private:
  std::unique_ptr<io::Writer> out_;
};

// Makes sure descriptors 0, 1 and 2 are open before anything else opens a
// file. A process started with one of them closed would otherwise hand that
// number to the next file it opens, and the response meant for standard
// output could land in a configuration file or a child's pipe. A closed
// standard input or output is taken by /dev/null opened for reading only:
// the request then reads as empty, and writing the response fails, as it
// should when nobody can receive it. A closed standard error is taken by
// /dev/null for writing: log lines are dropped.
void ReserveStandardDescriptors();

// Ends the answer: standard output is closed (descriptor 1 then refers to
// /dev/null), so an agent that reads it to its end stops waiting before any
// log line is written.
void CloseStandardOutput();

}  // namespace common::pluginUtils
