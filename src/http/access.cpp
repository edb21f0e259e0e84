#include "http/access.hpp"

#include <chrono>
#include <string>
#include <utility>

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

#include "http/connection.hpp"
#include "log/access_line.hpp"
#include "log/logger.hpp"

namespace latchkey::http {
namespace {

// One event loop's access lines not yet handed to the log. Only the loop's
// own thread touches it, so appending takes no lock; the log's queue is
// taken once a batch.
struct Batch {
  std::string text;
  std::size_t lines = 0;
  Logger* log = nullptr;
  // A hand-off is posted to the loop and has not run yet.
  bool posted = false;
  // The time of the loop's last line.
  std::chrono::system_clock::time_point last;
};

// A line that comes this long after the loop's last one, to an empty batch,
// is handed over at once rather than at the round's end: it would be the
// round's only line, and the post would cost a loop that serves a request
// now and then an extra turn for nothing (GET / one request at a time,
// callgrind: 8,193 instructions with the post, 6,216 without). A busy
// loop's lines come a few microseconds apart.
constexpr std::chrono::microseconds kQuietGap{50};

// A line that comes as long after the loop's last one as the log's writer
// may gather lines shows an idle loop: the writer is woken for it, and it is
// out as soon as it is answered. Closer lines wait for the writer, kGatherWait
// at most, which then wakes at most twice in that time for them.
constexpr auto kIdleGap = kGatherWait;

thread_local Batch batch;

// Hands this thread's batch to its log; with `gather`, for the writer to
// put out with what comes after it, a few milliseconds later at most.
void handOff(bool gather) {
  Batch& b = batch;
  if (b.lines == 0) return;
  b.log->batch(b.text, b.lines, gather);
  b.lines = 0;
}

}  // namespace

void writeAccessLine(Logger& log, const AccessEntry& entry, boost::asio::io_context& loop) {
  Batch& b = batch;
  b.log = &log;
  appendAccessLine(b.text, entry);
  ++b.lines;
  const auto gap = entry.when - b.last;
  b.last = entry.when;
  if (loopDraining || (gap >= kIdleGap && b.lines == 1)) {
    handOff(false);
    return;
  }
  if ((gap >= kQuietGap && b.lines == 1) || b.text.size() >= kAccessBatchBytes) {
    handOff(true);
    return;
  }
  if (!b.posted) {
    b.posted = true;
    // Runs behind the handlers that are ready now: once the loop has served
    // what this round brought in. The lines then keep their place in the
    // log's queue, ahead of other loops' later ones, while the writer
    // gathers them.
    boost::asio::post(loop, [] {
      batch.posted = false;
      handOff(true);
    });
  }
}

void handOffAccessLines() {
  handOff(false);
}

void endAccessLines() {
  handOffAccessLines();
  batch.posted = false;
}

}  // namespace latchkey::http
