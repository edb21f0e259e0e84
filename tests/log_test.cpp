#include "log/line.hpp"
#include "log/logger.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <functional>
#include <future>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace latchkey {
namespace {

using namespace std::string_literals;
using std::chrono::system_clock;

system_clock::time_point at(std::int64_t seconds, std::int64_t nanos = 0) {
  return system_clock::time_point(std::chrono::duration_cast<system_clock::duration>(
      std::chrono::seconds(seconds) + std::chrono::nanoseconds(nanos)));
}

// Sets TZ for one test and restores the previous zone afterwards.
class ZoneGuard {
 public:
  explicit ZoneGuard(const char* zone) {
    if (const char* old = std::getenv("TZ")) old_ = old;
    setenv("TZ", zone, 1);
    tzset();
  }
  ~ZoneGuard() {
    if (old_) {
      setenv("TZ", old_->c_str(), 1);
    } else {
      unsetenv("TZ");
    }
    tzset();
  }

 private:
  std::optional<std::string> old_;
};

std::string member(const std::string& line, const std::string& name) {
  const std::string key = "\"" + name + "\":\"";
  const std::size_t start = line.find(key);
  if (start == std::string::npos) return "<missing>";
  const std::size_t from = start + key.size();
  // Only the message is escaped, and it is last: it runs to the closing "}.
  const std::size_t end = name == "message" ? line.rfind("\"}") : line.find('"', from);
  return line.substr(from, end - from);
}

TEST(FormatLogLine, WholeLineInOrder) {
  ZoneGuard zone("UTC0");
  EXPECT_EQ(formatLogLine(at(1700000000), LogLevel::Error, false, "latchkey", "/src/a/main.cpp", 42,
                          "listen tcp :1323: bind: address already in use"),
            R"({"time":"2023-11-14T22:13:20Z","level":"ERROR","prefix":"latchkey",)"
            R"("file":"main.cpp","line":"42",)"
            R"("message":"listen tcp :1323: bind: address already in use"})"
            "\n");
  EXPECT_EQ(member(formatLogLine(at(0), LogLevel::Fatal, false, "p", "plain.cpp", 7, "m"), "file"),
            "plain.cpp");
}

TEST(FormatLogLine, Time) {
  struct Case {
    const char* zone;
    std::int64_t seconds, nanos;
    const char* time;
  };
  const Case cases[] = {
      {"UTC0", 1700000000, 0, "2023-11-14T22:13:20Z"},
      {"UTC0", 1700000000, 123456789, "2023-11-14T22:13:20.123456789Z"},
      {"UTC0", 1700000000, 500000000, "2023-11-14T22:13:20.5Z"},
      {"UTC0", 1700000000, 1000, "2023-11-14T22:13:20.000001Z"},
      {"UTC0", -1, 500000000, "1969-12-31T23:59:59.5Z"},
      {"IST-5:30", 1700000000, 0, "2023-11-15T03:43:20+05:30"},
      {"EST5", 1700000000, 250000000, "2023-11-14T17:13:20.25-05:00"},
      // A zone with a name of its own but no offset still reads "Z".
      {"GMT0", 1700000000, 0, "2023-11-14T22:13:20Z"},
  };
  for (const Case& c : cases) {
    ZoneGuard zone(c.zone);
    const std::string line =
        formatLogLine(at(c.seconds, c.nanos), LogLevel::Error, false, "p", "f.cpp", 1, "m");
    EXPECT_EQ(member(line, "time"), c.time) << c.zone << " " << c.seconds << " " << c.nanos;
  }
}

TEST(FormatLogLine, Colour) {
  const auto line = [](LogLevel level, bool colour) {
    return formatLogLine(at(0), level, colour, "p", "f.cpp", 1, "esc \x1b here");
  };
  EXPECT_EQ(member(line(LogLevel::Error, true), "level"), "\x1b[31mERROR\x1b[0m");
  EXPECT_EQ(member(line(LogLevel::Fatal, true), "level"), "\x1b[31;4mFATAL\x1b[0m");
  // Without colour no escape byte appears anywhere, not even from the message.
  for (LogLevel level : {LogLevel::Error, LogLevel::Fatal}) {
    const std::string plain = line(level, false);
    EXPECT_EQ(plain.find('\x1b'), std::string::npos) << plain;
  }
  EXPECT_EQ(member(line(LogLevel::Fatal, false), "level"), "FATAL");
}

TEST(FormatLogLine, MessageEscapes) {
  struct Case {
    std::string in, out;
  };
  const Case cases[] = {
      {"plain 'text' <&>", "plain 'text' <&>"},
      {"a\"b\\c", R"(a\"b\\c)"},
      {"\a\b\f\n\r\t\v", R"(\a\b\f\n\r\t\v)"},
      {"\0\x01\x1b\x1f"s, R"(\x00\x01\x1b\x1f)"},
      {"\x7f", R"(\u007f)"},
      // Latin-1: C1 controls, no-break space and soft hyphen are not printable.
      {"\xc2\x80\xc2\x9f\xc2\xa0\xc2\xad", R"(\u0080\u009f\u00a0\u00ad)"},
      {"\xc2\xa1\xc3\xa9\xc3\xbf", "\xc2\xa1\xc3\xa9\xc3\xbf"},
      // Printable characters beyond Latin-1 stay as they are.
      {"\xe2\x82\xac\xe4\xb8\xad\xcc\x81\xef\xbf\xbd\xf0\x9f\x98\x80",
       "\xe2\x82\xac\xe4\xb8\xad\xcc\x81\xef\xbf\xbd\xf0\x9f\x98\x80"},
      // Spaces, separators, format and private-use characters, noncharacters.
      {"\xe2\x80\x8b\xe2\x80\xa8\xe2\x80\xaf\xe3\x80\x80", R"(\u200b\u2028\u202f\u3000)"},
      {"\xef\xbb\xbf\xee\x80\x80\xef\xbf\xbe\xef\xb7\x90", R"(\ufeff\ue000\ufffe\ufdd0)"},
      {"\xf3\xb0\x80\x80\xf4\x8f\xbf\xbf", R"(\U000f0000\U0010ffff)"},
      {"\xf0\x9f\xbf\xbe\xf3\xa0\x80\x81", R"(\U0001fffe\U000e0001)"},
      // Each byte that is not valid UTF-8 is escaped on its own.
      {"a\x80z", R"(a\x80z)"},
      {"a\xe2\x82", R"(a\xe2\x82)"},
      {"\xe2\x82z", R"(\xe2\x82z)"},
      {"\xc0\xaf", R"(\xc0\xaf)"},
      {"\xed\xa0\x80", R"(\xed\xa0\x80)"},
      {"\xf4\x90\x80\x80", R"(\xf4\x90\x80\x80)"},
      {"\xf5\xff", R"(\xf5\xff)"},
  };
  for (const Case& c : cases) {
    const std::string line = formatLogLine(at(0), LogLevel::Error, false, "p", "f.cpp", 1, c.in);
    EXPECT_EQ(member(line, "message"), c.out) << testing::PrintToString(c.in);
    EXPECT_EQ(line.find('\n'), line.size() - 1);
  }
}

// Runs `f` on a thread of its own; false when it has not returned within the
// hang guard (the thread is then waited for once the test has let it go).
class Call {
 public:
  explicit Call(std::function<void()> f) : done_(std::async(std::launch::async, std::move(f))) {}
  bool returned(std::chrono::milliseconds guard = std::chrono::seconds(20)) {
    return done_.wait_for(guard) == std::future_status::ready;
  }

 private:
  std::future<void> done_;
};

// A logger writing into a pipe that the test reads back.
class LoggerTest : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(pipe(fds_), 0);
    ASSERT_EQ(fcntl(fds_[0], F_SETFL, O_NONBLOCK), 0);
  }
  void TearDown() override {
    close(fds_[0]);
    close(fds_[1]);
  }
  // Everything the pipe holds now.
  std::string drain() {
    std::string out;
    char buf[4096];
    ssize_t n;
    while ((n = read(fds_[0], buf, sizeof buf)) > 0) out.append(buf, n);
    return out;
  }
  // Reads until what was read ends in `tail` or `guard` has passed; returns
  // all that was read.
  std::string drainUntil(const std::string& tail,
                         std::chrono::steady_clock::duration guard = std::chrono::seconds(20)) {
    const auto deadline = std::chrono::steady_clock::now() + guard;
    std::string out;
    while (!out.ends_with(tail) && std::chrono::steady_clock::now() < deadline) {
      pollfd p{fds_[0], POLLIN, 0};
      if (poll(&p, 1, 100) > 0) out += drain();
    }
    return out;
  }
  // Reads while `log` writes out what it holds; returns all that was read.
  std::string drainFlushing(Logger& log) {
    Call flushed([&] { log.flush(); });
    std::string out;
    const auto guard = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!flushed.returned(std::chrono::milliseconds(1)) &&
           std::chrono::steady_clock::now() < guard)
      out += drain();
    return out + drain();
  }
  // Fills the pipe until it takes no more, in whole pages.
  void fill() {
    ASSERT_EQ(fcntl(fds_[1], F_SETFL, O_NONBLOCK), 0);
    const std::string filler(4096, 'f');
    while (write(fds_[1], filler.data(), filler.size()) > 0) {
    }
    ASSERT_EQ(fcntl(fds_[1], F_SETFL, 0), 0);
  }
  int fds_[2] = {-1, -1};
};

// The lines of `out` that are log lines, with the filler and anything else left out.
std::vector<std::string> logLines(const std::string& out) {
  std::vector<std::string> lines;
  std::size_t at = 0;
  while (at < out.size()) {
    std::size_t end = out.find('\n', at);
    if (end == std::string::npos) end = out.size();
    std::string line = out.substr(at, end - at);
    const std::size_t start = line.find(R"({"time":")");
    if (start != std::string::npos) lines.push_back(line.substr(start));
    at = end + 1;
  }
  return lines;
}

TEST_F(LoggerTest, WritesLevelLinesWithCallSite) {
  Logger log(fds_[1], false, "latchkey");
  const unsigned errorLine = __LINE__ + 1;
  log.error("first\nline");
  const unsigned fatalLine = __LINE__ + 1;
  log.fatal("second");
  // fatal() returns once its line, and every line before it, is out.
  const std::string out = drain();

  const std::size_t split = out.find('\n') + 1;
  const std::string first = out.substr(0, split), second = out.substr(split);
  EXPECT_EQ(member(first, "level"), "ERROR");
  EXPECT_EQ(member(first, "prefix"), "latchkey");
  EXPECT_EQ(member(first, "file"), "log_test.cpp");
  EXPECT_EQ(member(first, "line"), std::to_string(errorLine));
  EXPECT_EQ(member(first, "message"), R"(first\nline)");
  EXPECT_EQ(member(second, "level"), "FATAL");
  EXPECT_EQ(member(second, "line"), std::to_string(fatalLine));
  ASSERT_FALSE(second.empty());
  EXPECT_EQ(second.back(), '\n');
}

TEST_F(LoggerTest, PlainLinesAreBare) {
  Logger log(fds_[1], true, "latchkey");
  log.plain("accept: too many open files; retrying in 5ms");
  log.flush();
  EXPECT_EQ(drain(), "latchkey: accept: too many open files; retrying in 5ms\n");
}

// Ignores SIGPIPE while a test runs, as the service does from its start.
class IgnoreSigpipe {
 public:
  IgnoreSigpipe() : old_(std::signal(SIGPIPE, SIG_IGN)) {}
  ~IgnoreSigpipe() { std::signal(SIGPIPE, old_); }

 private:
  void (*old_)(int);
};

// A line that cannot be written is given up on at once: the logger returns
// and the process lives on.
TEST(Logger, DropsLinesItCannotWrite) {
  IgnoreSigpipe ignore;
  struct Target {
    const char* label;
    int (*open)();  // returns the descriptor to log to
  };
  const Target targets[] = {
      {"pipe without a reader",
       [] {
         int fds[2];
         if (pipe(fds) != 0) return -1;
         close(fds[0]);
         return fds[1];
       }},
      {"closed descriptor",
       [] {
         int fd = dup(STDERR_FILENO);
         close(fd);
         return fd;
       }},
      {"read-only descriptor", [] { return ::open("/dev/null", O_RDONLY); }},
      {"no descriptor", [] { return -1; }},
  };
  for (const Target& t : targets) {
    SCOPED_TRACE(t.label);
    const int fd = t.open();
    {
      Logger log(fd, false, "latchkey");
      const auto start = std::chrono::steady_clock::now();
      log.error("lost");
      log.plain("lost");
      log.fatal("lost");
      // A failed descriptor is not waited on, not even by fatal().
      EXPECT_LT(std::chrono::steady_clock::now() - start, kLineWait);
    }
    if (fd >= 0) close(fd);
  }
}

// Long enough that nothing is dropped for lack of room while a test runs.
constexpr std::chrono::seconds kPatient{10};

// The calling thread never waits for a full pipe: its lines are queued and
// arrive, whole and in order, once the pipe is read again. fatal() alone
// waits, until its line is out.
TEST_F(LoggerTest, CallersQueueTheirLinesWhileThePipeIsFull) {
  fill();
  Logger log(fds_[1], false, "latchkey", kPatient);
  Call queued([&] {
    log.error("one");
    log.plain("two");
  });
  ASSERT_TRUE(queued.returned()) << "a caller waited for the full pipe";

  Call fatal([&] { log.fatal("three"); });
  // Nothing has read the pipe, so the FATAL line cannot be out yet.
  EXPECT_FALSE(fatal.returned(std::chrono::milliseconds(200)))
      << "fatal() returned before its line was written";

  const std::string out = drainUntil("\"three\"}\n");
  EXPECT_TRUE(fatal.returned());
  const std::string logged = out.substr(out.find_first_not_of('f'));
  const std::vector<std::string> lines = logLines(logged);
  ASSERT_EQ(lines.size(), 2u) << logged;
  EXPECT_EQ(member(lines[0], "message"), "one");
  EXPECT_EQ(member(lines[1], "message"), "three");
  EXPECT_EQ(member(lines[1], "level"), "FATAL");
  EXPECT_NE(logged.find("}\nlatchkey: two\n{"), std::string::npos) << logged;
}

// A line that the pipe has not taken within the logger's wait is dropped,
// and so is every line queued behind it whose wait is over too; the lines
// after them arrive whole.
TEST_F(LoggerTest, GivesUpOnAFullPipeAndRecovers) {
  fill();
  Logger log(fds_[1], false, "latchkey", std::chrono::milliseconds(50));
  log.error("dropped");
  log.error("dropped too");
  Call flushed([&] { log.flush(); });
  ASSERT_TRUE(flushed.returned()) << "a line to a full pipe was never given up";
  std::string out = drain();
  EXPECT_EQ(out.find("dropped"), std::string::npos);

  log.error("after");
  log.flush();
  out = drain();
  EXPECT_EQ(member(out, "message"), "after");
  ASSERT_FALSE(out.empty());
  EXPECT_EQ(out.substr(0, 9), R"({"time":")");
  EXPECT_EQ(out.back(), '\n');
}

// While the pipe stays full the queue holds at most kLineBacklog bytes: the
// lines that fit are kept, in order, and the rest dropped without waiting.
TEST_F(LoggerTest, QueueIsBoundedWhileThePipeIsFull) {
  fill();
  Logger log(fds_[1], false, "latchkey", kPatient);
  constexpr int kLines = 300;
  const std::string padding(1000, 'p');
  Call logged([&] {
    for (int i = 0; i < kLines; ++i) log.error(std::to_string(i) + " " + padding);
  });
  ASSERT_TRUE(logged.returned()) << "a caller waited for the full pipe";
  const std::vector<std::string> lines = logLines(drainFlushing(log));
  // The queue holds about 60 of these, and the writer one more while it waits
  // (which one depends on when it took the first).
  EXPECT_GT(lines.size(), kLineBacklog / (2 * padding.size()));
  EXPECT_LT(lines.size(), kLineBacklog / padding.size() + 2);
  int previous = -1;
  for (const std::string& line : lines) {
    const std::string message = member(line, "message");
    const int number = std::atoi(message.c_str());
    EXPECT_GT(number, previous) << "out of order";
    EXPECT_EQ(message, std::to_string(number) + " " + padding);
    previous = number;
  }

  // Once the pipe is read again nothing is dropped, and a line longer than the
  // whole queue still goes out when nothing else waits.
  const std::string huge(2 * kLineBacklog, 'h');
  log.error(huge);
  const std::vector<std::string> later = logLines(drainFlushing(log));
  ASSERT_EQ(later.size(), 1u);
  EXPECT_EQ(member(later[0], "message"), huge);
  log.plain("after");
  EXPECT_EQ(drainFlushing(log), "latchkey: after\n");
}

// A line longer than a pipe takes at once goes out in pieces; when the pipe
// stops taking them part way, the rest is dropped and the next line still
// begins on a line of its own.
TEST_F(LoggerTest, ALineCutShortLeavesTheNextWhole) {
  fill();
  char page[4096];
  ASSERT_EQ(read(fds_[0], page, sizeof page), static_cast<ssize_t>(sizeof page));
  Logger log(fds_[1], false, "latchkey", std::chrono::milliseconds(50));
  log.error(std::string(3 * sizeof page, 'c'));
  Call flushed([&] { log.flush(); });
  ASSERT_TRUE(flushed.returned());
  std::string out = drain();
  ASSERT_NE(out.find(R"("message":"ccc)"), std::string::npos) << "no piece was written";
  ASSERT_EQ(out.find("ccc\"}\n"), std::string::npos) << "the whole line was written";

  log.plain("next");
  log.flush();
  out += drain();
  EXPECT_TRUE(out.ends_with("ccc\nlatchkey: next\n")) << out.substr(out.size() - 40);
}

// Lines from many threads, each longer than a pipe takes at once, with the
// reader slower than the writers: every line arrives whole, and each
// thread's lines in the order it logged them.
TEST_F(LoggerTest, LinesFromManyThreadsNeverInterleave) {
  Logger log(fds_[1], false, "latchkey", kPatient);
  constexpr int kThreads = 4, kEach = 100;
  const std::string padding(6000, 'x');
  std::atomic<bool> writing{true};
  std::string out;
  std::thread reader([&] {
    char buf[512];
    for (;;) {
      pollfd p{fds_[0], POLLIN, 0};
      const bool last = !writing;
      if (poll(&p, 1, 10) > 0) {
        const ssize_t n = read(fds_[0], buf, sizeof buf);
        if (n > 0) out.append(buf, static_cast<std::size_t>(n));
      } else if (last) {
        return;
      }
    }
  });
  std::vector<std::thread> writers;
  for (int t = 0; t < kThreads; ++t)
    writers.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        std::string message = "t";
        message += std::to_string(t);
        message += ' ';
        message += std::to_string(i);
        message += ' ';
        message += padding;
        log.error(message);
      }
    });
  for (auto& w : writers) w.join();
  log.flush();
  writing = false;
  reader.join();

  int next[kThreads] = {};
  std::size_t count = 0;
  for (std::size_t at = 0; at < out.size(); ++count) {
    const std::size_t end = out.find('\n', at);
    ASSERT_NE(end, std::string::npos) << "a line without its end";
    const std::string line = out.substr(at, end + 1 - at);
    at = end + 1;
    ASSERT_EQ(line.substr(0, 9), R"({"time":")") << "line " << count;
    const std::string message = member(line, "message");
    int t = -1, i = -1;
    ASSERT_EQ(std::sscanf(message.c_str(), "t%d %d ", &t, &i), 2) << "line " << count;
    ASSERT_TRUE(t >= 0 && t < kThreads);
    EXPECT_GE(i, next[t]) << "thread " << t << " out of order";
    next[t] = i + 1;
    EXPECT_TRUE(message.ends_with(" " + padding)) << "line " << count;
    EXPECT_TRUE(line.ends_with("\"}\n")) << "line " << count;
  }
  EXPECT_GT(count, 0u);
}

// Lines "NNNNN ppp...\n" numbered from `first`, each `width` bytes long with
// its line feed, as a caller of batch() gathers them.
std::string numberedLines(int first, int count, std::size_t width) {
  std::string lines;
  for (int i = first; i < first + count; ++i) {
    char number[16];
    std::snprintf(number, sizeof number, "%05d ", i);
    lines += number;
    lines.append(width - 7, 'p');
    lines += '\n';
  }
  return lines;
}

// The numbers of what numberedLines() wrote, in the order read, after the
// filler (which has no line feed); a line not whole fails the test.
std::vector<int> numbersOf(std::string out, std::size_t width) {
  out.erase(0, out.find_first_not_of('f'));
  std::vector<int> numbers;
  for (std::size_t at = 0; at < out.size();) {
    const std::size_t end = out.find('\n', at);
    const std::string line = out.substr(at, end == std::string::npos ? end : end + 1 - at);
    EXPECT_EQ(line.size(), width) << "a line not whole: " << line;
    EXPECT_EQ(line.find_first_not_of('p', 6), width - 1) << line;
    numbers.push_back(std::atoi(line.c_str()));
    if (end == std::string::npos) break;
    at = end + 1;
  }
  return numbers;
}

// A batch longer than the pipe has room for goes out in writes of whole
// lines: when the pipe stops taking them, the lines written are whole, the
// rest are dropped and counted, and what comes next is not held up by them.
TEST_F(LoggerTest, ABatchCutShortLeavesNoLineInPart) {
  fill();
  char page[4096];
  ASSERT_EQ(read(fds_[0], page, sizeof page), static_cast<ssize_t>(sizeof page));
  Logger log(fds_[1], false, "latchkey", std::chrono::milliseconds(50));
  constexpr int kLines = 40;
  constexpr std::size_t kWidth = 150;
  std::string lines = numberedLines(0, kLines, kWidth);
  log.batch(lines, kLines);
  Call flushed([&] { log.flush(); });
  ASSERT_TRUE(flushed.returned());
  const std::vector<int> numbers = numbersOf(drain(), kWidth);
  ASSERT_FALSE(numbers.empty()) << "no line was written";
  ASSERT_LT(numbers.size(), static_cast<std::size_t>(kLines)) << "the pipe took more than a page";
  for (std::size_t i = 0; i < numbers.size(); ++i) EXPECT_EQ(numbers[i], static_cast<int>(i));
  EXPECT_EQ(log.dropped(), kLines - numbers.size());

  log.plain("next");
  log.flush();
  EXPECT_EQ(drain(), "latchkey: next\n");
}

// While the pipe stays full, batches are queued up to kLineBacklog bytes: a
// batch that does not fit keeps the leading lines that do, and the caller
// never waits. Every line is written whole or counted as dropped.
TEST_F(LoggerTest, AFullQueueTakesTheLeadingLinesOfABatch) {
  fill();
  Logger log(fds_[1], false, "latchkey", kPatient);
  constexpr int kBatches = 100, kEach = 20;
  constexpr std::size_t kWidth = 100;
  Call queued([&] {
    for (int b = 0; b < kBatches; ++b) {
      std::string lines = numberedLines(b * kEach, kEach, kWidth);
      log.batch(lines, kEach);
    }
  });
  ASSERT_TRUE(queued.returned()) << "a caller waited for the full pipe";
  const std::uint64_t dropped = log.dropped();
  const std::vector<int> numbers = numbersOf(drainFlushing(log), kWidth);
  EXPECT_EQ(numbers.size() + dropped, static_cast<std::size_t>(kBatches * kEach));
  // Each batch's lines that were kept are its first, in order; the batch
  // that met the full queue first kept some of its lines, not all or none
  // (the writer may have taken one batch out meanwhile, making room once).
  int kept[kBatches] = {};
  for (std::size_t i = 0; i < numbers.size(); ++i) {
    ASSERT_TRUE(i == 0 || numbers[i] > numbers[i - 1]) << "out of order at " << numbers[i];
    ASSERT_EQ(numbers[i] % kEach, kept[numbers[i] / kEach]++) << "not a batch's first lines";
  }
  EXPECT_TRUE(std::any_of(std::begin(kept), std::end(kept), [](int n) {
    return n > 0 && n < kEach;
  })) << "batches were kept whole or not at all";
  EXPECT_LE(numbers.size() * kWidth, kLineBacklog + kEach * kWidth);
}

}  // namespace
}  // namespace latchkey
