#include "http/access.hpp"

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
};

thread_local Batch batch;

}  // namespace

void writeAccessLine(Logger& log, const AccessEntry& entry, boost::asio::io_context& loop) {
  Batch& b = batch;
  b.log = &log;
  appendAccessLine(b.text, entry);
  ++b.lines;
  if (loopDraining || b.text.size() >= kAccessBatchBytes) {
    handOffAccessLines();
    return;
  }
  if (!b.posted) {
    b.posted = true;
    // Runs behind the handlers that are ready now: once the loop has served
    // what this round brought in.
    boost::asio::post(loop, [] {
      batch.posted = false;
      handOffAccessLines();
    });
  }
}

void handOffAccessLines() {
  Batch& b = batch;
  if (b.lines == 0) return;
  b.log->batch(b.text, b.lines);
  b.lines = 0;
}

}  // namespace latchkey::http
