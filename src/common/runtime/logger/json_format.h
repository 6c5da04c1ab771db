#pragma once

#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "common/contextutil/context.h"
#include "common/runtime/logger/event.h"
#include "common/runtime/logger/level.h"
#include "common/runtime/logger/source_loc.h"

namespace common::runtime::logger {

class loggerImpl;

// The request identity of a record. Without a context it carries only the
// transaction, as CorrelationID; with one, the context's identity record,
// the transaction standing in for an empty TransactionID.
Resource getResourceFromContext(const contextutil::Context* ctx, std::string_view txn);

// The content of a logging call: an event holding only message and data
// (when there is a map), and the resource of ctx and txn.
LogContent structureLogData(std::string_view message,
                            const std::map<std::string, std::shared_ptr<const LogValue>>* data,
                            const contextutil::Context* ctx, std::string_view txn);

// Writes content as one JSON record through logger's pipeline: the event's
// Date becomes the clock's time in UTC and its LogLevel the level's name
// trimmed; the record goes in at the pipeline level of the whole level
// record (info for any record that is not one of the seven), with the source
// position of loc moved depth callers out as "Caller". Without a pipeline
// (MEMORY, or one that could not be built) the record is dropped.
void jsonFormat(loggerImpl& logger, const Loc& loc, int depth, const LogLevel& level,
                LogContent content);

}  // namespace common::runtime::logger
