#include "http/log.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <ctime>
#include <future>
#include <optional>
#include <string>

namespace latchkey::http {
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
  EXPECT_EQ(formatLogLine(at(1700000000), Level::Error, false, "latchkey", "/src/a/main.cpp", 42,
                          "listen tcp :1323: bind: address already in use"),
            R"({"time":"2023-11-14T22:13:20Z","level":"ERROR","prefix":"latchkey",)"
            R"("file":"main.cpp","line":"42",)"
            R"("message":"listen tcp :1323: bind: address already in use"})"
            "\n");
  EXPECT_EQ(member(formatLogLine(at(0), Level::Fatal, false, "p", "plain.cpp", 7, "m"), "file"),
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
        formatLogLine(at(c.seconds, c.nanos), Level::Error, false, "p", "f.cpp", 1, "m");
    EXPECT_EQ(member(line, "time"), c.time) << c.zone << " " << c.seconds << " " << c.nanos;
  }
}

TEST(FormatLogLine, Colour) {
  const auto line = [](Level level, bool colour) {
    return formatLogLine(at(0), level, colour, "p", "f.cpp", 1, "esc \x1b here");
  };
  EXPECT_EQ(member(line(Level::Error, true), "level"), "\x1b[31mERROR\x1b[0m");
  EXPECT_EQ(member(line(Level::Fatal, true), "level"), "\x1b[31;4mFATAL\x1b[0m");
  // Without colour no escape byte appears anywhere, not even from the message.
  for (Level level : {Level::Error, Level::Fatal}) {
    const std::string plain = line(level, false);
    EXPECT_EQ(plain.find('\x1b'), std::string::npos) << plain;
  }
  EXPECT_EQ(member(line(Level::Fatal, false), "level"), "FATAL");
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
    const std::string line = formatLogLine(at(0), Level::Error, false, "p", "f.cpp", 1, c.in);
    EXPECT_EQ(member(line, "message"), c.out) << testing::PrintToString(c.in);
    EXPECT_EQ(line.find('\n'), line.size() - 1);
  }
}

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
  std::string drain() {
    std::string out;
    char buf[4096];
    ssize_t n;
    while ((n = read(fds_[0], buf, sizeof buf)) > 0) out.append(buf, n);
    return out;
  }
  int fds_[2] = {-1, -1};
};

TEST_F(LoggerTest, WritesLevelLinesWithCallSite) {
  Logger log(fds_[1], false, "latchkey");
  const unsigned errorLine = __LINE__ + 1;
  log.error("first\nline");
  const unsigned fatalLine = __LINE__ + 1;
  log.fatal("second");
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
    Logger log(fd, false, "latchkey");
    const auto start = std::chrono::steady_clock::now();
    log.error("lost");
    log.fatal("lost");
    log.plain("lost");
    // A failed descriptor is not waited on.
    EXPECT_LT(std::chrono::steady_clock::now() - start, kLineWait);
    if (fd >= 0) close(fd);
  }
}

// A reader that has stopped reading costs each line at most the logger's wait;
// once it reads again, the next line arrives whole.
TEST_F(LoggerTest, GivesUpOnAFullPipeAndRecovers) {
  ASSERT_EQ(fcntl(fds_[1], F_SETFL, O_NONBLOCK), 0);
  const std::string filler(4096, 'f');
  while (write(fds_[1], filler.data(), filler.size()) > 0) {
  }
  ASSERT_EQ(fcntl(fds_[1], F_SETFL, 0), 0);

  Logger log(fds_[1], false, "latchkey");
  auto blocked = std::async(std::launch::async, [&] { log.error("dropped"); });
  const bool returned = blocked.wait_for(std::chrono::seconds(20)) == std::future_status::ready;
  EXPECT_TRUE(returned) << "a line to a full pipe never gave up";
  std::string out = drain();
  if (!returned) blocked.wait();
  EXPECT_EQ(out.find("dropped"), std::string::npos);

  log.error("after");
  out = drain();
  EXPECT_EQ(member(out, "message"), "after");
  ASSERT_FALSE(out.empty());
  EXPECT_EQ(out.substr(0, 9), R"({"time":")");
  EXPECT_EQ(out.back(), '\n');
}

}  // namespace
}  // namespace latchkey::http
