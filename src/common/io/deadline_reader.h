#pragma once

#include <chrono>
#include <memory>
#include <string>

#include "common/io/run_bounds.h"
#include "common/io/stream.h"

namespace common::io {

// A reader over a file descriptor that gives all its reads together one
// deadline. The clock starts at the first Read; each read then waits only
// for what is left of the limit, so a peer that sends nothing, stops halfway
// or trickles bytes cannot hold the reader longer than limit in total. Once
// the limit is spent, Read returns an error whose message is timeoutMessage,
// and keeps returning it. The descriptor is not owned and never closed.
// Limits beyond what the clock can hold behave as no deadline at all.
std::unique_ptr<Reader> NewDeadlineReader(int fd, std::chrono::milliseconds limit,
                                          std::string timeoutMessage);

// The same over the bounds of a run: the deadline is bounds.Deadline, fixed
// already, and once the stop descriptor turns readable every Read fails with
// the stop's error (StopError) instead of waiting. Bytes that are already
// there are not read after a stop either: the run is ending.
std::unique_ptr<Reader> NewRunReader(int fd, const RunBounds& bounds, std::string timeoutMessage);

}  // namespace common::io
