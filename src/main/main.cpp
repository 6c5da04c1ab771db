// Entry point: one process answers one request and always exits with 0.
#include <signal.h>
#include <unistd.h>

#include "common/app/cli.h"
#include "common/io/fd.h"
#include "common/io/run_bounds.h"
#include "common/pluginUtils/io_providers.h"
#include "common/pluginUtils/transaction.h"
#include "common/runtime/logger/registry.h"
#include "common/runtime/util/format.h"
#include "common/runtime/util/process.h"
#include "main/plugin_action.h"

namespace {

// Kept out of main, so that call stacks show main as a frame of its own.
__attribute__((noinline)) void Run(int argc, char** argv) {
  common::runtime::util::SetArgs(argc, argv);
  auto [log, err] = common::runtime::logger::Create(kelvane_main::StartupLoggerConfig());
  if (err) {
    // No response will follow, so the reason is the only output.
    common::io::WriteAll(STDOUT_FILENO, common::runtime::util::Sprintf("%v\n", {err}), "");
    return;
  }
  if (common::exception::Error cli_err = common::app::Create(kelvane_main::PluginAction)) {
    log->Error(common::pluginUtils::LogTransactionID(), "Response Failure",
               "Unable to process Request %+v", {cli_err});
  }
}

}  // namespace

int main(int argc, char** argv) {
  // An agent that stops reading early must not end this process by SIGPIPE:
  // the write fails instead, is logged, and the exit status stays 0. Children
  // get the default disposition back when they are started.
  ::signal(SIGPIPE, SIG_IGN);
  common::pluginUtils::ReserveStandardDescriptors();
  // From here on SIGTERM, SIGINT and SIGHUP end the run in order instead of
  // killing the process on the spot. Without them the default stays.
  if (common::exception::Error err = common::io::CatchStopSignals()) {
    common::io::WriteAll(STDERR_FILENO, "stop signals not caught: " + err->Message() + "\n", "");
  }
  try {
    Run(argc, argv);
  } catch (...) {
    // Nothing may change the exit status the agent relies on.
  }
  return 0;
}
