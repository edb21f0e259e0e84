#include "http/access.hpp"

#include <chrono>
#include <optional>
#include <string>
#include <utility>

#include <boost/asio/io_context.hpp>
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
  // When the batch's first line went in: its lines go by kBusyWait after.
  std::chrono::steady_clock::time_point first;
  // Bounds the wait of the batch's lines; armed while `timed`.
  std::optional<boost::asio::steady_timer> timer;
  bool timed = false;
  // The time of the loop's last line.
  std::chrono::system_clock::time_point last;
};

// A line that comes this long after the loop's last one, to an empty batch,
// is handed over at once: the loop is idle, and its line is out as soon as
// it is answered. A busy loop's lines come a few microseconds apart.
constexpr std::chrono::microseconds kQuietGap{50};

// The longest a gathered line waits for its batch to be handed over. Under
// load a loop's batch fills up first (at 32 KiB, under 2 ms of a busy
// loop's lines), so the writer wakes once a full batch; a loop with a
// few requests now and then wakes it at most once in kBusyWait.
constexpr std::chrono::milliseconds kBusyWait{5};

thread_local Batch batch;

// Arms the loop's timer for `at`, when it hands over the batch whose wait
// ends then; a batch handed over sooner leaves the next one to re-arm it.
void armTimer(boost::asio::io_context& loop, std::chrono::steady_clock::time_point at) {
  Batch& b = batch;
  b.timed = true;
  if (!b.timer) b.timer.emplace(loop);
  b.timer->expires_at(at);
  b.timer->async_wait([&loop](const boost::system::error_code& ec) {
    Batch& fired = batch;
    fired.timed = false;
    if (ec || fired.lines == 0) return;
    const auto due = fired.first + kBusyWait;
    if (std::chrono::steady_clock::now() >= due)
      handOffAccessLines();
    else
      armTimer(loop, due);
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
  if (b.lines == 1) b.first = std::chrono::steady_clock::now();
  if (!b.timed) armTimer(loop, b.first + kBusyWait);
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
}

}  // namespace latchkey::http
