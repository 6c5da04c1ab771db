/*
 * Renders one log record as a single text line and passes it to the logger's writer. textFormat
 * takes the time from the logger's clock and the caller's source position, and BuildTextLine joins
 * the header fields in a fixed order with one blank after each. Numbers go through itoa and the
 * position through formatFileName, and the finished string goes to one Write call.
 */
#include "common/runtime/logger/text_format.h"

#include "common/runtime/logger/caller.h"
#include "common/runtime/logger/logger.h"
#include "common/runtime/util/format.h"

namespace common::runtime::logger {

// Fills buf from its end, one digit per pass, and counts width down so that zeros pad short
// values. For example, v=5 and width=4 give the digits 5, 0, 0 in the loop and a last 0 after it,
// which makes "0005". Twenty bytes hold the 20 digits of the largest uint64_t, and the pos==1
// break keeps the last write inside buf.
void itoa(std::string& out, int64_t v, int width) {
  char buf[20];
  int pos = 20;
  uint64_t u = v < 0 ? 0 : static_cast<uint64_t>(v);
  while (u >= 10 || width > 1) {
    --width;
    buf[--pos] = static_cast<char>('0' + u % 10);
    u /= 10;
    if (pos == 1) break;
  }
  buf[--pos] = static_cast<char>('0' + u % 10);
  out.append(buf + pos, 20 - pos);
}

void formatTime(std::string& out, const util::Instant& t) {
  util::CivilTime c = util::ToCivil(util::InUTC(t));
  itoa(out, c.year, 4);
  out += '/';
  itoa(out, c.month, 2);
  out += '/';
  itoa(out, c.day, 2);
  out += ' ';
  itoa(out, c.hour, 2);
  out += ':';
  itoa(out, c.minute, 2);
  out += ':';
  itoa(out, c.second, 2);
  out += '.';
  // Integer division drops the sub-microsecond part and never rounds it up, so 999999999 ns prints
  // as 999999.
  itoa(out, t.nsec / 1000, 6);
}

void formatFileName(std::string& out, std::string_view file, int line) {
  if (file.empty()) {
    out += "????:0:";
    return;
  }
  out.append(TrimmedPath(file));
  out += ':';
  // A width of -1 means no padding, and a negative line prints as 0.
  itoa(out, line, -1);
  out += ':';
}

std::string BuildTextLine(const util::Instant& now, std::string_view host, std::string_view service,
                          std::string_view txn, std::string_view file, int line,
                          std::string_view level_name, std::string_view message) {
  std::string out;
  // Only capacity for the header and the message, so fewer appends reallocate; a longer line still
  // grows as needed.
  out.reserve(96 + message.size());
  formatTime(out, now);
  out += ' ';
  out.append(host);
  out += ' ';
  out.append(service);
  out += ' ';
  // The transaction is the request's own identifier once one has been read.
  util::AppendEscaped(out, txn);
  out += ' ';
  formatFileName(out, file, line);
  out += ' ';
  out.append(level_name);
  out += ' ';
  out.append(message);
  // An empty message also gets the line feed, so each call yields exactly one terminated line.
  if (message.empty() || message.back() != '\n') out += '\n';
  return out;
}

void textFormat(loggerImpl& logger, const Loc& loc, int depth, std::string_view txn,
                std::string_view level_name, std::string_view message) {
  util::Instant now = logger.clock().Now();
  const StackFrame at = SourcePosition(loc, depth);
  std::string out = BuildTextLine(now, logger.hostName(), logger.config().serviceName(), txn,
                                  at.file, at.line, level_name, message);
  // A line that cannot be written is lost; logging never fails its caller.
  if (io::WriteCloser* w = logger.GetWriter()) (void)w->Write(out);
}

}  // namespace common::runtime::logger
