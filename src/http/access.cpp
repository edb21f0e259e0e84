#include "http/access.hpp"

#include <chrono>
#include <optional>
#include <string>
#include <utility>

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>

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
  // The lines gathered before the round that the posted hand-off ends.
  std::size_t before = 0;
  // Bounds the wait of a busy loop's lines; armed while `timed`.
  std::optional<boost::asio::steady_timer> timer;
  bool timed = false;
  // The time of the loop's last line.
  std::chrono::system_clock::time_point last;
};

// A line that comes this long after the loop's last one is handed over at
// once. A loop that serves a request now and then gathers one line a round,
// and the post would cost it an extra turn of its event loop for nothing
// (GET / one request at a time, callgrind: 8,193 instructions with the post,
// 6,216 without); a busy loop's lines come a few microseconds apart.
constexpr std::chrono::microseconds kQuietGap{50};

// A round that brings this many lines shows a busy loop, whose next round
// comes at once: its lines wait for that round's, up to kAccessBatchBytes,
// or for kBusyWait at most, and the writer wakes once for several rounds.
constexpr std::size_t kBusyRound = 8;
constexpr std::chrono::milliseconds kBusyWait{5};

thread_local Batch batch;

// The posted hand-off, run once the loop has served what the round brought.
void roundEnded(boost::asio::io_context& loop) {
  Batch& b = batch;
  b.posted = false;
  if (loopDraining || b.lines - b.before < kBusyRound) {
    handOffAccessLines();
    return;
  }
  if (b.timed) return;
  b.timed = true;
  if (!b.timer) b.timer.emplace(loop);
  b.timer->expires_after(kBusyWait);
  b.timer->async_wait([](const boost::system::error_code& ec) {
    batch.timed = false;
    if (!ec) handOffAccessLines();
  });
}

}  // namespace

void writeAccessLine(Logger& log, const AccessEntry& entry, boost::asio::io_context& loop) {
  Batch& b = batch;
  b.log = &log;
  appendAccessLine(b.text, entry);
  ++b.lines;
  const bool quiet = entry.when - b.last >= kQuietGap;
  b.last = entry.when;
  if (loopDraining || b.text.size() >= kAccessBatchBytes || (quiet && b.lines == 1)) {
    handOffAccessLines();
    return;
  }
  if (!b.posted) {
    b.posted = true;
    b.before = b.lines - 1;
    // Runs behind the handlers that are ready now: once the loop has served
    // what this round brought in.
    boost::asio::post(loop, [&loop] { roundEnded(loop); });
  }
}

void handOffAccessLines() {
  Batch& b = batch;
  if (b.lines == 0) return;
  b.log->batch(b.text, b.lines);
  b.lines = 0;
}

void endAccessLines() {
  handOffAccessLines();
  Batch& b = batch;
  b.timer.reset();
  b.timed = false;
  b.posted = false;
}

}  // namespace latchkey::http
