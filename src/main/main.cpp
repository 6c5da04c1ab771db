// Entry point: one process answers one request and always exits with 0.
#include <signal.h>
#include <unistd.h>

#include <new>

#include "common/app/cli.h"
#include "common/env/command.h"
#include "common/env/descendants.h"
#include "common/io/fd.h"
#include "common/io/held_writer.h"
#include "common/io/run_bounds.h"
#include "common/pluginUtils/io_providers.h"
#include "common/pluginUtils/transaction.h"
#include "common/runtime/logger/registry.h"
#include "common/runtime/util/format.h"
#include "common/runtime/util/process.h"
#include "main/plugin_action.h"
#include "model/config.h"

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
  // Before any command starts: whatever a command leaves behind, in its
  // group or in a session of its own, stays ours to end before exit.
  const common::exception::Error adoptErr = common::env::AdoptOrphans();
  // An agent that stops reading early must not end this process by SIGPIPE:
  // the write fails instead, is logged, and the exit status stays 0. Children
  // get the default disposition back when they are started.
  ::signal(SIGPIPE, SIG_IGN);
  const common::io::Clock::time_point start = common::io::Clock::now();
  common::pluginUtils::ReserveStandardDescriptors();
  // Until the answer is out, standard error takes only what it can without
  // waiting; the rest waits in memory (common/io/held_writer.h).
  common::io::HeldWriter& diag = common::io::ProcessStderr();
  diag.Hold();
  // From here on SIGTERM, SIGINT and SIGHUP end the run in order instead of
  // killing the process on the spot. Without them the default stays.
  if (common::exception::Error err = common::io::CatchStopSignals()) {
    (void)diag.Write("stop signals not caught: " + err->Message() + "\n");
  }
  if (adoptErr) (void)diag.Write("descendants not adopted: " + adoptErr->Message() + "\n");
  try {
    Run(argc, argv);
  } catch (const std::bad_alloc&) {
    // What the run held is given back by now; the line itself is small.
    (void)diag.Write("run failed: out of memory\n");
  } catch (...) {
    // Nothing may change the exit status the agent relies on.
  }
  // No process the run started outlives it. Normally none is left and this
  // is one system call; a descendant that cannot die (held in the kernel)
  // is not waited for past the reaping grace.
  if (common::exception::Error err = common::env::EndDescendants(common::env::kReapGrace).Err) {
    (void)diag.Write("descendants not ended: " + err->Message() + "\n");
  }
  // The action lets the log out itself, bounded by the run's deadline; on
  // the other paths (help, version, a failure before the run) the default
  // deadline bounds it.
  diag.Release(common::io::DeadlineAfter(
      start, std::chrono::seconds(model::kDefaultRequestTimeoutInSeconds)));
  return 0;
}
