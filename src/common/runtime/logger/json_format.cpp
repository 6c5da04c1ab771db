/*
 * Turns a logging call into structured record content and hands it to the logger's pipeline.
 * structureLogData pairs the message and data with a Resource from getResourceFromContext.
 * jsonFormat then stamps the time and level, checks that a pipeline exists and accepts the level,
 * adds the caller position and writes the record.
 */
#include "common/runtime/logger/json_format.h"

#include <cctype>

#include "common/runtime/logger/caller.h"
#include "common/runtime/logger/logger.h"
#include "common/runtime/logger/pipeline.h"

namespace common::runtime::logger {
namespace {

std::string_view TrimSpace(std::string_view s) {
  // Trims only leading and trailing whitespace, so the padded name "WARN  " becomes "WARN".
  auto space = [](char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; };
  while (!s.empty() && space(s.front())) s.remove_prefix(1);
  while (!s.empty() && space(s.back())) s.remove_suffix(1);
  return s;
}

}  // namespace

Resource getResourceFromContext(const contextutil::Context* ctx, std::string_view txn) {
  Resource r;
  if (ctx == nullptr) {
    r.CorrelationID = txn;
    return r;
  }
  contextutil::contextData data = contextutil::GetData(ctx);
  // The transaction fills CorrelationID only when the context's own TransactionID is empty.
  if (data.TransactionID.empty()) data.TransactionID = txn;
  r.ClientID = data.ClientID;
  r.PartnerID = data.PartnerID;
  r.CorrelationID = data.TransactionID;
  r.RequestID = data.RequestID;
  r.UserID = data.UserID;
  r.CompanyID = data.CompanyID;
  r.SiteID = data.SiteID;
  r.AgentID = data.AgentID;
  r.EndpointID = data.EndpointID;
  return r;
}

LogContent structureLogData(std::string_view message,
                            const std::map<std::string, std::shared_ptr<const LogValue>>* data,
                            const contextutil::Context* ctx, std::string_view txn) {
  LogContent content;
  content.Event.Message = message;
  if (data != nullptr) content.Event.Data = *data;
  content.Resource = getResourceFromContext(ctx, txn);
  return content;
}

void jsonFormat(loggerImpl& logger, const Loc& loc, int depth, const LogLevel& level,
                LogContent content) {
  const util::Instant now = util::InUTC(logger.clock().Now());
  content.Event.Date = now;
  content.Event.LogLevel = TrimSpace(level.name);
  Pipeline* pipeline = logger.pipeline();
  if (pipeline == nullptr) return;
  const PipelineLevel plevel = PipelineLevelOf(level);
  if (!pipeline->Enabled(plevel)) return;
  // The caller is file:line of the frame depth calls out from loc, with the path shortened by
  // TrimmedPath. A frame with no file leaves it empty.
  const StackFrame at = SourcePosition(loc, depth);
  std::string caller;
  if (!at.file.empty()) {
    caller = TrimmedPath(at.file);
    caller += ':';
    caller += std::to_string(at.line);
  }
  pipeline->Write(plevel, now, caller, content, logger.host(), logger.service());
}

}  // namespace common::runtime::logger
