// What the form tests share: pairs as strings, and printable case labels.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace latchkey::http::formtest {

using Pairs = std::vector<std::pair<std::string, std::string>>;

// A short, printable label of a case for test names and failure messages.
inline std::string label(std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  if (text.empty()) return "(empty)";
  std::string out;
  for (char ch : text.substr(0, 48)) {
    auto c = static_cast<unsigned char>(ch);
    if ((c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') ||
        std::string_view("=+%&-_.,:/' *()").find(ch) != std::string_view::npos) {
      out.push_back(ch);
    } else {
      out += '<';
      out += kHex[c >> 4];
      out += kHex[c & 15];
      out += '>';
    }
  }
  return out;
}

}  // namespace latchkey::http::formtest
