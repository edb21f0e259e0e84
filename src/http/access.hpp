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
// at once, whatever is still to come in the round: more than a busy loop's
// round brings (about 30 lines of 200 bytes under 64 connections).
inline constexpr std::size_t kAccessBatchBytes = 16 * 1024;

// Appends the line of `entry` to this thread's batch, which goes to `log` as
// one entry once it holds kAccessBatchBytes, or when `loop` (this thread's
// event loop) has run the handlers that are ready now: a line waits for the
// loop's current round of work. Such entries the log's writer gathers, a
// few milliseconds at most, and puts out together. A line that follows a
// spell of that length without one, and each line while the loop drains,
// goes at once and wakes the writer, so that an idle loop's line is out as
// soon as it is answered and none is left behind when the last connection
// closes.
void writeAccessLine(Logger& log, const AccessEntry& entry, boost::asio::io_context& loop);

// Hands this thread's batch to its log now, for its writer to put out at
// once; to be called on a loop's thread before it lets a drain end.
void handOffAccessLines();
// Hands this thread's batch to its log and lets go of what it holds of the
// loop; to be called on a loop's thread once its loop has stopped.
void endAccessLines();

}  // namespace latchkey::http
