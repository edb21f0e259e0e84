#include "http/casefold.hpp"

#include "http/ascii.hpp"

namespace latchkey::http {

namespace {

// The only non-ASCII characters that either rule makes equal to an ASCII
// letter.
struct NonAsciiLetter {
  std::string_view utf8;
  char letter;  // lower case
  bool folds;   // under simple case folding
  bool lowers;  // once lower-cased
};
constexpr NonAsciiLetter kNonAscii[] = {
    {"\xC5\xBF", 's', true, false},     // U+017F LATIN SMALL LETTER LONG S
    {"\xE2\x84\xAA", 'k', true, true},  // U+212A KELVIN SIGN
    {"\xC4\xB0", 'i', false, true},     // U+0130 LATIN CAPITAL LETTER I WITH DOT ABOVE
};

bool applies(const NonAsciiLetter& l, CaseRule rule) {
  return rule == CaseRule::SimpleFolding ? l.folds : l.lowers;
}

}  // namespace

bool equalsIgnoringCase(std::string_view name, std::string_view target, CaseRule rule) {
  std::size_t i = 0;
  for (const char t : target) {
    if (i >= name.size()) return false;
    const char want = toLowerAscii(t);
    if (static_cast<unsigned char>(name[i]) < 0x80) {
      if (toLowerAscii(name[i]) != want) return false;
      ++i;
      continue;
    }
    bool matched = false;
    for (const NonAsciiLetter& l : kNonAscii) {
      if (l.letter == want && applies(l, rule) && name.substr(i, l.utf8.size()) == l.utf8) {
        i += l.utf8.size();
        matched = true;
        break;
      }
    }
    if (!matched) return false;
  }
  return i == name.size();
}

std::size_t maxCaselessSize(std::string_view target, CaseRule rule) {
  std::size_t n = 0;
  for (const char t : target) {
    std::size_t longest = 1;
    for (const NonAsciiLetter& l : kNonAscii) {
      if (l.letter == toLowerAscii(t) && applies(l, rule) && l.utf8.size() > longest)
        longest = l.utf8.size();
    }
    n += longest;
  }
  return n;
}

}  // namespace latchkey::http
