// Module common::env: the Env, which runs the host's commands (own process
// group, clean environment, deadline, output cap; started ahead by
// prefetch.h). Its name means the host it runs on, not environment variables.
#pragma once

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "common/env/command.h"
#include "common/exception/error.h"
#include "common/io/stream.h"

namespace common::env {

using common::exception::Error;
using Stream = std::unique_ptr<common::io::ReadCloser>;

// Runs external commands and opens files. Every child process goes through an
// Env, so tests can put a fake in its place.
// Host files (kvane::util::HostFiles), the configuration store and the log open their own files.
class Env {
 public:
  virtual ~Env() = default;

  // Runs `bash -c command` and returns its standard output without leading
  // and trailing white space, or no output and the error: the command line
  // form of GetCommandReader("bash", {"-c", command}), so both follow one
  // set of rules and a fake or a wrapper of GetCommandReader serves both.
  [[nodiscard]] std::pair<std::string, Error> ExecuteBash(const std::string& command);

  // Runs name with args directly (no shell). The stream holds the untrimmed
  // standard output (as much as was captured when a limit cut the run short)
  // and is returned even beside an error. A run cut short by the command
  // limits (GetCommandLimits) fails with its CommandLimitError. Otherwise
  // standard output decides first: any output is a success whatever the
  // exit status; with none, standard error (untrimmed) becomes the error
  // text; with neither, the run's own error is returned.
  [[nodiscard]] virtual std::pair<Stream, Error> GetCommandReader(
      const std::string& name, const std::vector<std::string>& args) = 0;

  // One line per directory: "<path> [<value> ...]<count>\n". Without columns
  // the template is the path; with columns, row i formats the template with
  // the i-th value of every column. A directory that cannot be listed counts
  // 0. Never fails.
  [[nodiscard]] virtual std::pair<Stream, Error> GetDirectoryFileCount(
      const std::string& pathTemplate, const std::vector<std::vector<std::string>>& columns) = 0;

  // The directory of the program's invocation path, absolute and cleaned
  // (links are not resolved). Coded "EnvUnableToGetExeDirectory" when the
  // working directory cannot be determined.
  [[nodiscard]] virtual std::pair<std::string, Error> GetExeDir() = 0;

  // Opens path for reading; the caller closes the stream. The error is the
  // open failure itself, and then the stream is null.
  [[nodiscard]] virtual std::pair<Stream, Error> GetFileReader(const std::string& path) = 0;
};

class FactoryEnv {
 public:
  virtual ~FactoryEnv() = default;
  virtual std::shared_ptr<Env> GetEnv() = 0;
};

class FactoryEnvImpl : public FactoryEnv {
 public:
  std::shared_ptr<Env> GetEnv() override;
};

// The host's environment. It holds no state, so one instance is shared.
std::shared_ptr<Env> GetEnv();

}  // namespace common::env
