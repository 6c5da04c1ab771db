#pragma once

#include <chrono>

#include "common/exception/error.h"

namespace common::env {

using common::exception::Error;

// Makes this process the reaper of its descendants (the kernel's child
// subreaper setting): a process whose parent ends is handed to us rather
// than to init, so a command's child that left for a session or process
// group of its own (setsid, a double fork) stays within reach of
// EndDescendants. Made once at start-up, before the first command.
[[nodiscard]] Error AdoptOrphans();

// What EndDescendants did.
struct DescendantsEnd {
  // Children reaped: those killed here and those that had ended already.
  int Reaped = 0;
  // Set when children were still there once grace had passed (a process in
  // an uninterruptible sleep dies only when it wakes), or waiting failed.
  Error Err;
};

// Ends every descendant still there: kills (SIGKILL) and reaps each child of
// this process, together with the process group it leads, then the orphans
// that come to us as those die, until no child is left or grace has passed.
// With no child left it costs one waitpid. Meant for the end of the run,
// when no command is running any more: it reaps whatever child it finds.
DescendantsEnd EndDescendants(std::chrono::milliseconds grace);

}  // namespace common::env
