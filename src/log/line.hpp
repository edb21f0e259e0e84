// The log's line format: one JSON-like line per ERROR or FATAL entry.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace latchkey {

enum class LogLevel { Error, Fatal };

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
std::string formatLogLine(std::chrono::system_clock::time_point when, LogLevel level, bool colour,
                          std::string_view prefix, std::string_view file, unsigned line,
                          std::string_view message);

// Appends `when` as the log lines write their time (see formatLogLine).
void appendLogTime(std::string& out, std::chrono::system_clock::time_point when);
// ".ddddddddd" for a second's fraction in nanoseconds (0 to 999,999,999),
// trailing zeros dropped; nothing for 0.
void appendLogFraction(std::string& out, std::int64_t nanoseconds);
// The same fraction written at `out`, which has room for kLogFractionLimit
// bytes; returns the end of what it wrote.
inline constexpr std::size_t kLogFractionLimit = 10;
char* putLogFraction(char* out, std::int64_t nanoseconds);

}  // namespace latchkey
