#pragma once

// The request and response stream providers of tests.

#include <memory>
#include <string>
#include <utility>

#include "common/io/stream.h"
#include "common/pluginUtils/io_providers.h"

namespace common::pluginUtils::testing {

// Hands over the request stream it holds: one over the text it was made
// with, or the stream it was given.
class FakeIOReader : public PluginIOReader {
 public:
  explicit FakeIOReader(std::string text = "") : in_(io::NewStringReader(std::move(text))) {}
  explicit FakeIOReader(std::unique_ptr<io::Reader> in) : in_(std::move(in)) {}
  io::Reader* GetReader() override { return in_.get(); }

 private:
  std::unique_ptr<io::Reader> in_;
};

// Hands over the response stream it was given.
class FakeIOWriter : public PluginIOWriter {
 public:
  explicit FakeIOWriter(io::Writer* out) : out_(out) {}
  io::Writer* GetWriter() override { return out_; }

 private:
  io::Writer* out_;
};

}  // namespace common::pluginUtils::testing
