#include "http/urlencoded.hpp"

#include <algorithm>

#include "text/ascii.hpp"

namespace latchkey::http {

namespace detail {

std::size_t decodeInto(std::string_view in, std::size_t first, char* to) {
  char* const start = to;
  to = std::copy_n(in.data(), first, to);
  for (std::size_t i = first; i < in.size(); ++i) {
    const char c = in[i];
    if (c == '+') {
      *to++ = ' ';
    } else if (c == '%') {
      if (in.size() - i < 3) return std::string_view::npos;
      const int hi = hexValue(in[i + 1]);
      const int lo = hexValue(in[i + 2]);
      if (hi < 0 || lo < 0) return std::string_view::npos;
      *to++ = static_cast<char>(hi * 16 + lo);
      i += 2;
    } else {
      *to++ = c;
    }
  }
  return static_cast<std::size_t>(to - start);
}

}  // namespace detail

// The escapes' digits are no separator, so an escape that is whole in the
// text is whole in its pair's name or value.
bool escapesWellFormed(std::string_view text) {
  for (std::size_t i = text.find('%'); i != std::string_view::npos; i = text.find('%', i + 3)) {
    if (text.size() - i < 3 || hexValue(text[i + 1]) < 0 || hexValue(text[i + 2]) < 0) return false;
  }
  return true;
}

bool EncodedPairs::contains(std::string_view name) const {
  std::string scratch;
  return findPair(
             text_, [name](std::string_view n) { return n == name; }, scratch)
      .has_value();
}

}  // namespace latchkey::http
