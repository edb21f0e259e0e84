// The service log: a writer thread of its own puts the ERROR and FATAL lines
// (see line.hpp) and the plain diagnostic lines out on one descriptor.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <source_location>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "log/line.hpp"

namespace latchkey {

// The longest a log line waits for standard output to take it, counted from
// when it was logged.
inline constexpr std::chrono::milliseconds kLineWait{500};

// The most bytes of lines a Logger holds while its descriptor takes none:
// as much again as a pipe holds by default.
inline constexpr std::size_t kLineBacklog = 64 * 1024;

// The longest a batch that may wait (see Logger::batch) waits for the
// writer, which meanwhile gathers what comes after it into the same write.
inline constexpr std::chrono::milliseconds kGatherWait{5};

// Writes all of bytes to fd, again after an interrupted or short write. Gives
// up silently when fd fails or stays full for kLineWait, as there is nowhere
// left to report it and the service must not stop for its output.
void writeAll(int fd, std::string_view bytes);

// Writes log lines to one file descriptor; safe to share between threads.
// A caller never waits for the descriptor (fatal() and flush() aside): its
// line is formatted and queued, and a writer thread of the logger's own
// (started with the first line) writes the queue out in order, what it holds
// at once in one text, so lines never interleave.
// A line is dropped, never retried, when the queue and the text being
// written already hold kLineBacklog bytes, when the descriptor fails (a pipe
// whose reader has gone, a closed one) or when the descriptor has not taken
// it within `lineWait` of the logging of the first line of its text. Whole
// lines go out together in writes of at most PIPE_BUF bytes,
// which a pipe takes whole or not at all; only a line longer than that may
// be cut short, and the next then starts on a line of its own. There is nowhere left to report such
// failures. The process must ignore SIGPIPE, or a write to a pipe without a
// reader ends it.
class Logger {
 public:
  // fd is not owned. prefix names the component; it is written unescaped.
  Logger(int fd, bool colour, std::string prefix, std::chrono::milliseconds lineWait = kLineWait);
  // Writes or drops what is queued (each line within its wait), then ends the writer.
  ~Logger();

  Logger(const Logger&) = delete;
  Logger& operator=(const Logger&) = delete;

  void error(std::string_view message,
             std::source_location where = std::source_location::current());
  // Writes a FATAL line and returns once it is written or dropped, with every
  // line before it, so that a caller may end the process straight after.
  void fatal(std::string_view message,
             std::source_location where = std::source_location::current());
  // Writes "<prefix>: <diagnostic>\n": no time, level, escaping or colour.
  void plain(std::string_view diagnostic);
  // Queues `line` as it stands (it must end in a line feed): no prefix,
  // time or escaping, for lines formatted whole elsewhere.
  void raw(std::string line);
  // Queues `lines`, `count` whole lines each ending in a line feed, as one
  // entry that the writer puts out in as few writes as it can. When the queue
  // cannot take them all, the leading lines that fit are kept and the rest
  // dropped and counted. `lines` is left empty, with the room of an entry
  // the writer is done with where there is one, for the caller's next batch.
  // With `gather`, the writer is not woken for the entry: it goes out with
  // what follows it in the queue, kGatherWait after it at the latest, or
  // sooner once half the backlog waits or a line is queued without `gather`
  // (which all other lines are); the queue's order is kept either way.
  void batch(std::string& lines, std::size_t count, bool gather = false);
  // The lines dropped so far: not queued (the queue was full), or not
  // written whole (the descriptor failed or stayed full past their wait).
  std::uint64_t dropped() const { return dropped_.load(std::memory_order_relaxed); }

  // Returns once every line logged before the call is written or dropped.
  void flush();

 private:
  struct Line {
    std::string text;
    std::chrono::steady_clock::time_point deadline;
    // The entry may wait for the writer, which gathers entries into one write.
    bool gather = false;
  };

  void log(LogLevel level, std::string_view message, const std::source_location& where);
  // Queues `count` lines as one entry, or as many of them as the queue has
  // room for; called with mu_ held.
  // Returns whether the writer is to be woken for it.
  bool push(std::string lines, std::size_t count = 1, bool gather = false);
  // Whether the writer is to write what is queued now, not gather more.
  bool writeNow() const;
  // Takes every queued entry off the queue and writes it, as one text where
  // there are several; called by the writer with `lock` (of mu_) held.
  // Returns whether any of them was queued to gather.
  bool writeQueued(std::unique_lock<std::mutex>& lock);
  void writeLine(Line& line);
  void runWriter();

  std::mutex mu_;
  std::condition_variable queued_;   // a line was queued, or the writer is to end
  std::condition_variable written_;  // the writer finished a line
  std::deque<Line> queue_;
  // Texts of entries written, emptied, for batch() to give back.
  std::vector<std::string> spares_;
  std::size_t queuedBytes_ = 0;
  // Lines taken into the queue and lines the writer has finished with, written
  // or dropped, so far: flush() waits for the second to reach the first.
  std::uint64_t taken_ = 0;
  std::uint64_t finished_ = 0;
  std::atomic<std::uint64_t> dropped_{0};
  std::chrono::steady_clock::time_point lastDeadline_;
  bool ending_ = false;
  // A line that is not to wait was queued, or flush() waits: the writer
  // writes what is queued at once.
  bool urgent_ = false;
  // The writer waits for an entry, not gathering: a gathered entry wakes it.
  bool idle_ = false;
  // The queue holds gathered entries, due by gatherDue_ (the first one's
  // wait over).
  bool gathering_ = false;
  std::chrono::steady_clock::time_point gatherDue_;
  // The entries the writer is writing, and their texts put together; only
  // the writer uses them.
  std::vector<Line> writing_;
  std::string joined_;
  // The writer starts at the first line; without it (it could not be
  // started) each caller writes its own line under mu_.
  enum class WriterState { NotStarted, Running, Unavailable };
  WriterState writerState_ = WriterState::NotStarted;
  // Part of a line was written without its end, and the next begins on a
  // line of its own.
  // Only the writer uses it (or, without the writer, callers under mu_).
  bool cut_ = false;
  const int fd_;
  // fd_ is a regular file: a batch goes out in one write(2), without a poll.
  const bool file_;
  const bool colour_;
  const std::string prefix_;
  const std::chrono::milliseconds lineWait_;
  std::thread writer_;
};

// Writes `why` as a FATAL line and ends the process with `status` once it is
// written or dropped: connections still open are cut, not drained, and no
// destructor runs. The line names the caller's file and line.
[[noreturn]] void exitFatal(Logger& log, std::string_view why, int status = 1,
                            std::source_location where = std::source_location::current());

}  // namespace latchkey
