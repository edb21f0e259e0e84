// The service log: JSON-like ERROR and FATAL lines, and plain diagnostic lines.
#pragma once

#include <chrono>
#include <mutex>
#include <source_location>
#include <string>
#include <string_view>

namespace latchkey::http {

enum class Level { Error, Fatal };

// One log line, ending in a line feed:
//   {"time":"...","level":"...","prefix":"...","file":"...","line":"...","message":"..."}
// time is the local wall-clock time of when in RFC 3339 with up to nine
// fraction digits (trailing zeros dropped) and "Z" for a zero zone offset.
// With colour the level is wrapped in terminal colour escapes. file is
// reduced to its base name. Only message is escaped: a quote, a backslash
// and the controls a, b, f, n, r, t and v get their backslash escapes;
// other control bytes and each byte that is not valid UTF-8 become \xHH;
// other characters that are not printable become \uHHHH (or \UHHHHHHHH
// above U+FFFF); the rest is copied as is.
//
// "Printable" means a letter, mark, number, punctuation, symbol or the ASCII
// space. The table behind it is exact for ASCII and Latin-1 and covers the
// non-printable characters elsewhere that matter (other spaces, line and
// paragraph separators, format characters, private use, surrogates and
// noncharacters); code points not assigned in Unicode are otherwise taken as
// printable.
std::string formatLogLine(std::chrono::system_clock::time_point when, Level level, bool colour,
                          std::string_view prefix, std::string_view file, unsigned line,
                          std::string_view message);

// The longest a write waits for room on a descriptor that takes no bytes.
inline constexpr std::chrono::milliseconds kLineWait{500};

// Writes all of bytes to fd, again after an interrupted or short write. Gives
// up silently when fd fails or stays full for kLineWait, as there is nowhere
// left to report it and the service must not stop for its output.
void writeAll(int fd, std::string_view bytes);

// Writes log lines to one file descriptor; safe to share between threads.
// Each line is formatted and written whole under the logger's lock, so lines
// never interleave. A line that cannot be written is dropped, in part or
// whole, and never retried: a failed descriptor (a pipe whose reader has
// gone, a closed one) or one that stays full for kLineWait costs the caller
// no more than that wait. There is nowhere left to report such failures.
// The process must ignore SIGPIPE, or a write to a pipe without a reader
// ends it.
class Logger {
 public:
  // fd is not owned. prefix names the component; it is written unescaped.
  Logger(int fd, bool colour, std::string prefix);

  Logger(const Logger&) = delete;
  Logger& operator=(const Logger&) = delete;

  void error(std::string_view message,
             std::source_location where = std::source_location::current());
  // Writes a FATAL line; ending the process is left to the caller.
  void fatal(std::string_view message,
             std::source_location where = std::source_location::current());
  // Writes "<prefix>: <diagnostic>\n": no time, level, escaping or colour.
  void plain(std::string_view diagnostic);

 private:
  void log(Level level, std::string_view message, const std::source_location& where);
  void writeLocked(std::string_view bytes);

  std::mutex mu_;
  const int fd_;
  const bool colour_;
  const std::string prefix_;
};

}  // namespace latchkey::http
