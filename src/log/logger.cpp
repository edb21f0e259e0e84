#include "log/logger.hpp"

#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <system_error>
#include <utility>

#include "log/line.hpp"

namespace latchkey {

namespace {

// The texts kept for batch() to reuse: enough for a few loops' batches in
// flight, and none larger than half the backlog.
constexpr std::size_t kSpares = 8;
constexpr std::size_t kSpareCapacity = kLineBacklog / 2;

// Gathered entries go out once this many bytes wait, well before the queue
// is full.
constexpr std::size_t kGatherBytes = kLineBacklog / 2;

// Whether fd is a regular file, which takes every write at once: it has no
// room to wait for, and no reader to see a line in part. Its batches go out
// in one write(2) each, not a poll(2) and a write(2) per 4 KiB: with the
// access log on (bench/run greeting, three alternated pairs, output to a
// file), what the log adds to a request's CPU went from 4, 16 and 15% to 11,
// 5 and 6%.
bool regularFile(int fd) {
  struct stat st;
  return fd >= 0 && ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
}

// Writes bytes to fd in pieces no longer than a pipe takes at once, each after
// poll(2) has found room for it, so that no write(2) blocks for long; to a
// regular file (`file`) in one write(2), without the poll. A piece
// ends at a line's end where one falls within it, so that a pipe, which
// takes such a write whole or not at all, never holds part of a line that
// was not cut by its own length. Stops
// when the descriptor fails (EPIPE once a pipe's reader has gone, EBADF, ...)
// or has no room by the deadline; returns the bytes written.
std::size_t writeBefore(int fd, std::string_view bytes,
                        std::chrono::steady_clock::time_point deadline, bool file = false) {
  if (fd < 0) return 0;
  std::size_t written = 0;
  while (file && written < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + written, bytes.size() - written);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return written;
    written += static_cast<std::size_t>(n);
  }
  while (written < bytes.size()) {
    pollfd p{fd, POLLOUT, 0};
    const auto left =
        std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    const int ready =
        ::poll(&p, 1, static_cast<int>(std::clamp<std::int64_t>(left.count(), 0, INT_MAX)));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0 || (p.revents & (POLLERR | POLLNVAL)) != 0) break;
    const std::string_view rest = bytes.substr(written);
    std::size_t piece = std::min<std::size_t>(rest.size(), PIPE_BUF);
    if (piece < rest.size()) {
      const std::size_t end = rest.substr(0, piece).rfind('\n');
      if (end != std::string_view::npos) piece = end + 1;
    }
    const ssize_t n = ::write(fd, rest.data(), piece);
    if (n < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)) continue;
    if (n <= 0) break;
    written += static_cast<std::size_t>(n);
  }
  return written;
}

}  // namespace

Logger::Logger(int fd, bool colour, std::string prefix, std::chrono::milliseconds lineWait)
    : fd_(fd),
      file_(regularFile(fd)),
      colour_(colour),
      prefix_(std::move(prefix)),
      lineWait_(lineWait) {}

Logger::~Logger() {
  {
    std::lock_guard lock(mu_);
    if (writerState_ != WriterState::Running) return;
    ending_ = true;
  }
  queued_.notify_one();
  writer_.join();
}

void Logger::error(std::string_view message, std::source_location where) {
  log(LogLevel::Error, message, where);
}

void Logger::fatal(std::string_view message, std::source_location where) {
  log(LogLevel::Fatal, message, where);
  flush();
}

void Logger::log(LogLevel level, std::string_view message, const std::source_location& where) {
  bool wake = false;
  {
    std::lock_guard lock(mu_);
    // The time is taken under the lock so that lines are queued in time order.
    wake = push(formatLogLine(std::chrono::system_clock::now(), level, colour_, prefix_,
                              where.file_name(), where.line(), message));
  }
  if (wake) queued_.notify_one();
}

void Logger::plain(std::string_view diagnostic) {
  std::string line;
  line.reserve(prefix_.size() + diagnostic.size() + 3);
  line.append(prefix_);
  line.append(": ");
  line.append(diagnostic);
  line.push_back('\n');
  raw(std::move(line));
}

void Logger::raw(std::string line) {
  bool wake = false;
  {
    std::lock_guard lock(mu_);
    wake = push(std::move(line));
  }
  if (wake) queued_.notify_one();
}

void Logger::batch(std::string& lines, std::size_t count, bool gather) {
  bool wake = false;
  {
    std::lock_guard lock(mu_);
    wake = push(std::move(lines), count, gather);
    lines.clear();
    if (!spares_.empty()) {
      lines.swap(spares_.back());
      spares_.pop_back();
    }
  }
  if (wake) queued_.notify_one();
}

bool Logger::push(std::string lines, std::size_t count, bool gather) {
  const auto now = std::chrono::steady_clock::now();
  Line l{std::move(lines), now + lineWait_, gather};
  // The writer starts with the first line: a service that logs nothing runs
  // no thread for it.
  if (writerState_ == WriterState::NotStarted) {
    try {
      writer_ = std::thread([this] { runWriter(); });
      writerState_ = WriterState::Running;
    } catch (const std::system_error&) {
      // Out of threads: callers write their own lines, as they can.
      writerState_ = WriterState::Unavailable;
    }
  }
  if (writerState_ == WriterState::Unavailable) {
    writeLine(l);
    return false;
  }
  // A line longer than the whole backlog still goes out when nothing waits.
  if (!queue_.empty() && queuedBytes_ + l.text.size() > kLineBacklog) {
    const std::size_t room = kLineBacklog - std::min(queuedBytes_, kLineBacklog);
    const std::size_t end = room == 0 ? std::string::npos : l.text.rfind('\n', room - 1);
    const std::size_t kept =
        end == std::string::npos
            ? 0
            : static_cast<std::size_t>(std::count(l.text.begin(), l.text.begin() + end + 1, '\n'));
    dropped_.fetch_add(count - std::min(kept, count), std::memory_order_relaxed);
    if (kept == 0) return false;
    l.text.resize(end + 1);
  }
  const bool below = queuedBytes_ < kGatherBytes;
  queuedBytes_ += l.text.size();
  ++taken_;
  lastDeadline_ = l.deadline;
  queue_.push_back(std::move(l));
  if (!gather) {
    urgent_ = true;
    return true;
  }
  if (!gathering_) {
    gathering_ = true;
    gatherDue_ = now + kGatherWait;
  }
  // A writer that is writing, or waiting out a gathered entry's wait, comes
  // back to the queue without a wake-up.
  return idle_ || (below && queuedBytes_ >= kGatherBytes);
}

bool Logger::writeNow() const {
  return ending_ || urgent_ || queuedBytes_ >= kGatherBytes;
}

void Logger::flush() {
  std::unique_lock lock(mu_);
  if (writerState_ != WriterState::Running || finished_ == taken_) return;
  const std::uint64_t last = taken_;
  // Gathered entries are not to wait out their time.
  urgent_ = true;
  queued_.notify_one();
  // Each line is finished by its deadline; the guard after the last one only
  // matters should a write(2) that poll(2) found room for block regardless.
  const auto guard = lastDeadline_ + lineWait_;
  written_.wait_until(lock, guard, [&] { return finished_ >= last; });
}

// The writer waits for an entry; one that may wait it waits out, with what
// comes after it, until it is due or something is to go now. After writing
// gathered entries it lingers for kGatherWait, woken only by what is to go
// now: a busy loop's entries come all the while, and each wake-up then
// writes several without one of their own.
void Logger::runWriter() {
  std::unique_lock lock(mu_);
  bool linger = false;
  for (;;) {
    if (queue_.empty() && ending_) return;
    if (queue_.empty() && !linger) {
      idle_ = true;
      queued_.wait(lock, [&] { return ending_ || !queue_.empty(); });
      idle_ = false;
      continue;
    }
    const auto until = queue_.empty() ? std::chrono::steady_clock::now() + kGatherWait : gatherDue_;
    queued_.wait_until(lock, until, [&] { return writeNow(); });
    linger = writeQueued(lock);
  }
}

bool Logger::writeQueued(std::unique_lock<std::mutex>& lock) {
  urgent_ = false;
  gathering_ = false;
  if (queue_.empty()) return false;
  bool gathered = false;
  // The entries' bytes stay counted until they are written, so that the
  // queue and the write in hand together hold at most the backlog.
  std::size_t bytes = 0;
  for (Line& l : queue_) {
    gathered = gathered || l.gather;
    bytes += l.text.size();
    writing_.push_back(std::move(l));
  }
  queue_.clear();
  lock.unlock();
  if (writing_.size() == 1) {
    writeLine(writing_.front());
  } else {
    // One write for them all; the first entry's deadline, the nearest, for all.
    joined_.clear();
    for (const Line& l : writing_) joined_.append(l.text);
    Line all{std::move(joined_), writing_.front().deadline};
    writeLine(all);
    joined_ = std::move(all.text);
    if (joined_.capacity() > 2 * kLineBacklog) std::string().swap(joined_);
  }
  lock.lock();
  queuedBytes_ -= bytes;
  finished_ += writing_.size();
  // A batch's room is kept for the next one, which saves an allocation per
  // batch in the loop and a free in this thread.
  for (Line& l : writing_)
    if (spares_.size() < kSpares && l.text.capacity() <= kSpareCapacity) {
      l.text.clear();
      spares_.push_back(std::move(l.text));
    }
  writing_.clear();
  written_.notify_all();
  return gathered;
}

// An entry's lines go out in pieces and may be cut short; when the last
// byte written is not a line's end, the entry after it begins with a line
// feed, so that its first line stays whole. Each line not written whole is
// counted as dropped.
void Logger::writeLine(Line& line) {
  const std::size_t lead = cut_ ? 1 : 0;
  if (cut_) line.text.insert(line.text.begin(), '\n');
  const std::string_view text = line.text;
  const std::size_t n = writeBefore(fd_, text, line.deadline, file_);
  if (n > 0) cut_ = text[n - 1] != '\n';
  if (n == text.size()) return;
  const std::string_view unwritten = text.substr(std::max(n, lead));
  const auto ends =
      static_cast<std::uint64_t>(std::count(unwritten.begin(), unwritten.end(), '\n'));
  dropped_.fetch_add(std::max<std::uint64_t>(ends, 1), std::memory_order_relaxed);
}

void writeAll(int fd, std::string_view bytes) {
  (void)writeBefore(fd, bytes, std::chrono::steady_clock::now() + kLineWait);
}

void exitFatal(Logger& log, std::string_view why, int status, std::source_location where) {
  log.fatal(why, where);
  std::_Exit(status);
}

}  // namespace latchkey
