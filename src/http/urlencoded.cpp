#include "http/urlencoded.hpp"

#include "http/ascii.hpp"

namespace latchkey::http {

namespace detail {

bool decodeComponent(std::string_view in, std::string& scratch, std::string_view& out) {
  std::size_t first = findEither(in, '+', '%');
  if (first == std::string_view::npos) {
    out = in;
    return true;
  }
  scratch.clear();
  scratch.reserve(in.size());
  scratch.append(in.substr(0, first));
  for (std::size_t i = first; i < in.size(); ++i) {
    char c = in[i];
    if (c == '+') {
      scratch.push_back(' ');
    } else if (c == '%') {
      if (in.size() - i < 3) return false;
      int hi = hexValue(in[i + 1]);
      int lo = hexValue(in[i + 2]);
      if (hi < 0 || lo < 0) return false;
      scratch.push_back(static_cast<char>(hi * 16 + lo));
      i += 2;
    } else {
      scratch.push_back(c);
    }
  }
  out = scratch;
  return true;
}

}  // namespace detail

// Those digits are no separator, so an escape that is whole
// in the text is whole in its pair's name or value. Decodes nothing.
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
