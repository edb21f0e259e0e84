// ASCII helpers shared by the frame's parsers and writers, the log's lines and
// the key fingerprint: blanks, case and hex digits, none of which looks beyond
// ASCII.
#pragma once

#include <cstddef>
#include <string_view>

namespace latchkey {

// Lower-case hex digits, indexed by their value.
inline constexpr char kHexDigits[] = "0123456789abcdef";

// A blank of a header: space or horizontal tab.
constexpr bool isBlank(char c) {
  return c == ' ' || c == '\t';
}

constexpr char toLowerAscii(char c) {
  return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

// Whether a and b are equal once their ASCII letters are lower-cased.
constexpr bool equalsIgnoreCaseAscii(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (toLowerAscii(a[i]) != toLowerAscii(b[i])) return false;
  }
  return true;
}

// The value of a hex digit of either case, or -1.
constexpr int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// s without the blanks at either end.
constexpr std::string_view trimBlanks(std::string_view s) {
  while (!s.empty() && isBlank(s.front())) s.remove_prefix(1);
  while (!s.empty() && isBlank(s.back())) s.remove_suffix(1);
  return s;
}

}  // namespace latchkey
