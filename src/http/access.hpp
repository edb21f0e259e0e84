// The access log's hooks in the frame: where its lines go, and the outcome
// that the service above the frame gives the request being served.
#pragma once

#include <cstddef>
#include <string_view>

namespace boost::asio {
class io_context;
}

namespace latchkey {
class Logger;
struct AccessEntry;
}  // namespace latchkey

namespace latchkey::http {

// The access log's sink; null (the default) logs no request. Set once before
// any loop serves, never changed while they do.
inline constinit Logger* accessLog = nullptr;

// The outcome name of this thread's request (a token check's or a login's,
// as the metrics label them), set by the service while the access log is on;
// the frame clears it after each request.
inline constinit thread_local std::string_view requestOutcome;

// Notes `outcome` for the access line of this thread's request.
inline void noteOutcome(std::string_view outcome) {
  if (accessLog) requestOutcome = outcome;
}

// The bytes of lines an event loop gathers before it hands them to the log
// at once: a busy loop wakes the log's writer once per such batch, about
// 600 times a second under 32 connections of GET /. Half the log's backlog,
// so that two loops' full batches fit in its queue.
inline constexpr std::size_t kAccessBatchBytes = 32 * 1024;

// Appends the line of `entry` to this thread's batch, which goes to `log` as
// one entry once it holds kAccessBatchBytes, or a few milliseconds after its
// first line on a timer of `loop` (this thread's event loop). A line that
// follows a quiet spell goes at once when the batch is empty, as does each
// line while the loop drains, so that an idle loop's line is out as soon as
// it is answered and none is left behind when the last connection closes.
void writeAccessLine(Logger& log, const AccessEntry& entry, boost::asio::io_context& loop);

// Hands this thread's batch to its log now; to be called on a loop's thread
// before it lets a drain end.
void handOffAccessLines();
// Hands this thread's batch to its log and lets go of what it holds of the
// loop; to be called on a loop's thread once its loop has stopped.
void endAccessLines();

}  // namespace latchkey::http
