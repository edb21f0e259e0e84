/*
 * Builds log lines as text: a timestamp, a level, the base name of a source file, a line number
 * and an escaped message, closed by a line feed. formatLogLine puts these together in one string,
 * taking the time from appendTime and passing the message through appendEscaped, which relies on
 * isPrintable to decide what stays readable. The time and fraction writers are also exposed on
 * their own, and the access log's putTime combines them around text it caches for each second. No
 * state is kept between calls.
 */
#include "log/line.hpp"

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <ctime>

#include "text/ascii.hpp"
#include "text/utf8.hpp"

namespace latchkey {
namespace {

// Non-printable code points above Latin-1, as sorted inclusive ranges.
struct Range {
  char32_t lo, hi;
};
// The binary search in isPrintable needs these ranges in ascending order and without overlap, so a
// new one must go in at its place.
constexpr Range kNotPrintable[] = {
    {0x0600, 0x0605},     // Arabic number signs (format)
    {0x061C, 0x061C},     // Arabic letter mark
    {0x06DD, 0x06DD},     // Arabic end of ayah
    {0x070F, 0x070F},     // Syriac abbreviation mark
    {0x0890, 0x0891},     // Arabic pound and piastre marks above
    {0x08E2, 0x08E2},     // Arabic disputed end of ayah
    {0x1680, 0x1680},     // Ogham space mark
    {0x180E, 0x180E},     // Mongolian vowel separator
    {0x2000, 0x200F},     // spaces, zero-width characters, direction marks
    {0x2028, 0x202F},     // line/paragraph separators, embeddings, narrow space
    {0x205F, 0x206F},     // medium space, invisible operators, isolates
    {0x3000, 0x3000},     // ideographic space
    {0xD800, 0xF8FF},     // surrogates and the private use area
    {0xFDD0, 0xFDEF},     // noncharacters
    {0xFEFF, 0xFEFF},     // byte order mark
    {0xFFF0, 0xFFFB},     // unassigned, interlinear annotation
    {0xFFFE, 0xFFFF},     // noncharacters
    {0x110BD, 0x110BD},   // Kaithi number sign
    {0x110CD, 0x110CD},   // Kaithi number sign above
    {0x13430, 0x1343F},   // Egyptian hieroglyph format controls
    {0x1BCA0, 0x1BCA3},   // shorthand format controls
    {0x1D173, 0x1D17A},   // musical symbol format controls
    {0xE0000, 0xE00FF},   // tags
    {0xF0000, 0x10FFFF},  // supplementary private use planes
};

bool isPrintable(char32_t r) {
  if (r < 0x80) return r >= 0x20 && r < 0x7F;
  // Shuts out the C1 controls, the no-break space (0xA0) and the soft hyphen (0xAD).
  if (r < 0x100) return r >= 0xA1 && r != 0xAD;
  // U+nFFFE and U+nFFFF are noncharacters in every plane.
  if ((r & 0xFFFE) == 0xFFFE) return false;
  // Finds the first range that starts after r, so only the range before it can contain r. For
  // 0x2010 that is 0x2000 to 0x200F, which ends below it, so 0x2010 is printable; 0x200B falls
  // inside and is not.
  const auto* it = std::upper_bound(std::begin(kNotPrintable), std::end(kNotPrintable), r,
                                    [](char32_t v, const Range& g) { return v < g.lo; });
  return it == std::begin(kNotPrintable) || r > (it - 1)->hi;
}

// Writes exactly `digits` hex digits, highest first, zero-padded; higher bits of v are dropped.
void appendHex(std::string& out, std::string_view intro, std::uint32_t v, int digits) {
  out.append(intro);
  for (int shift = 4 * (digits - 1); shift >= 0; shift -= 4)
    out.push_back(kHexDigits[(v >> shift) & 0xF]);
}

void appendEscaped(std::string& out, std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    const DecodedRune d = decodeUtf8(s.substr(i));
    const char32_t r = d.rune;
    // Tested before the rune is looked at, so a malformed byte shows its own value and not
    // whatever rune the decoder gave for it.
    if (d.invalid) {
      appendHex(out, "\\x", static_cast<unsigned char>(s[i]), 2);
    } else if (r == '"' || r == '\\') {
      out.push_back('\\');
      out.push_back(static_cast<char>(r));
    } else if (isPrintable(r)) {
      out.append(s.data() + i, d.size);
    } else {
      switch (r) {
        case '\a':
          out.append("\\a");
          break;
        case '\b':
          out.append("\\b");
          break;
        case '\f':
          out.append("\\f");
          break;
        case '\n':
          out.append("\\n");
          break;
        case '\r':
          out.append("\\r");
          break;
        case '\t':
          out.append("\\t");
          break;
        case '\v':
          out.append("\\v");
          break;
        default:
          if (r < 0x20) {
            appendHex(out, "\\x", r, 2);
          } else if (r <= 0xFFFF) {
            appendHex(out, "\\u", r, 4);
          } else {
            appendHex(out, "\\U", r, 8);
          }
      }
    }
    i += d.size;
  }
}

// Expects 0 to 99; of a larger number only the last two digits are written.
void append2(std::string& out, int v) {
  out.push_back(static_cast<char>('0' + v / 10 % 10));
  out.push_back(static_cast<char>('0' + v % 10));
}

// RFC 3339 local time with nanoseconds, trailing zeros of the fraction dropped.
void appendTime(std::string& out, std::chrono::system_clock::time_point when) {
  using std::chrono::nanoseconds;
  const auto ns = std::chrono::duration_cast<nanoseconds>(when.time_since_epoch()).count();
  constexpr std::int64_t kBillion = 1'000'000'000;
  std::int64_t secs = ns / kBillion;
  std::int64_t frac = ns % kBillion;
  // Division truncates toward zero, so times before the epoch need a borrow: -1 ns becomes second
  // -1 with a fraction of 999999999.
  if (frac < 0) {
    frac += kBillion;
    --secs;
  }
  const std::time_t t = static_cast<std::time_t>(secs);
  std::tm tm{};
  // If local time can't be had, UTC is written, and its zero offset yields the Z suffix below.
  if (localtime_r(&t, &tm) == nullptr) gmtime_r(&t, &tm);

  char year[16];
  const int y = tm.tm_year + 1900;
  const auto yr = std::to_chars(year, year + sizeof year, y < 0 ? -y : y);
  if (y < 0) out.push_back('-');
  // Pads the year to four digits, 987 becoming 0987. The min keeps the unsigned subtraction from
  // wrapping when a year has five digits or more.
  out.append(4 - std::min<std::size_t>(4, yr.ptr - year), '0');
  out.append(year, yr.ptr);
  out.push_back('-');
  append2(out, tm.tm_mon + 1);
  out.push_back('-');
  append2(out, tm.tm_mday);
  // putTime in the access log searches for this T and inserts its fraction nine characters on, so
  // the fixed-width HH:MM:SS after it must not change alone.
  out.push_back('T');
  append2(out, tm.tm_hour);
  out.push_back(':');
  append2(out, tm.tm_min);
  out.push_back(':');
  append2(out, tm.tm_sec);
  appendLogFraction(out, frac);
  const long offset = tm.tm_gmtoff;
  if (offset == 0) {
    out.push_back('Z');
    return;
  }
  long minutes = offset / 60;
  // The sign comes from the offset in seconds, before minutes is made positive: -12600 gives -210
  // minutes and is written as -03:30.
  out.push_back(offset < 0 ? '-' : '+');
  if (minutes < 0) minutes = -minutes;
  append2(out, static_cast<int>(minutes / 60));
  out.push_back(':');
  append2(out, static_cast<int>(minutes % 60));
}

std::string_view baseName(std::string_view path) {
  const std::size_t slash = path.find_last_of('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

}  // namespace

// Writes the point and nine digits, then returns the end of what is to be kept. `out` needs room
// for ten characters even when fewer remain, and nanoseconds must lie in 0 to 999999999. Zero
// writes nothing, not even the point.
char* putLogFraction(char* out, std::int64_t nanoseconds) {
  if (nanoseconds == 0) return out;
  *out = '.';
  for (int k = 9; k >= 1; --k, nanoseconds /= 10)
    out[k] = static_cast<char>('0' + nanoseconds % 10);
  // Drops trailing zeros: 120000000 is first written as .120000000, then n stops at 2 and .12
  // remains.
  std::size_t n = 9;
  while (out[n] == '0') --n;
  return out + n + 1;
}

void appendLogFraction(std::string& out, std::int64_t nanoseconds) {
  char digits[kLogFractionLimit];
  out.append(digits, putLogFraction(digits, nanoseconds));
}

void appendLogTime(std::string& out, std::chrono::system_clock::time_point when) {
  appendTime(out, when);
}

std::string formatLogLine(std::chrono::system_clock::time_point when, LogLevel level, bool colour,
                          std::string_view prefix, std::string_view file, unsigned line,
                          std::string_view message) {
  std::string_view levelText;
  if (level == LogLevel::Fatal) {
    levelText = colour ? "\x1b[31;4mFATAL\x1b[0m" : "FATAL";
  } else {
    // Every level other than Fatal is labelled ERROR.
    levelText = colour ? "\x1b[31mERROR\x1b[0m" : "ERROR";
  }
  file = baseName(file);
  std::string out;
  // Only an estimate that saves reallocations; escapes can make the message longer, and the string
  // then grows.
  out.reserve(128 + prefix.size() + file.size() + message.size());
  out.append(R"({"time":")");
  appendTime(out, when);
  out.append(R"(","level":")");
  out.append(levelText);
  out.append(R"(","prefix":")");
  out.append(prefix);
  out.append(R"(","file":")");
  out.append(file);
  out.append(R"(","line":")");
  char num[16];
  const auto r = std::to_chars(num, num + sizeof num, line);
  out.append(num, r.ptr);
  out.append(R"(","message":")");
  appendEscaped(out, message);
  out.append("\"}\n");
  return out;
}

}  // namespace latchkey
