#include "http/casefold.hpp"

#include <array>
#include <cstdint>

#include "text/ascii.hpp"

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

constexpr bool applies(const NonAsciiLetter& l, CaseRule rule) {
  return rule == CaseRule::SimpleFolding ? l.folds : l.lowers;
}

// The most UTF-8 bytes that can equal each ASCII character under a rule: 1,
// or the size of a non-ASCII letter above that the rule makes equal to it.
constexpr std::array<std::uint8_t, 128> widestMatches(CaseRule rule) {
  std::array<std::uint8_t, 128> w{};
  for (int c = 0; c < 128; ++c) {
    w[c] = 1;
    for (const NonAsciiLetter& l : kNonAscii) {
      if (l.letter == toLowerAscii(static_cast<char>(c)) && applies(l, rule) &&
          l.utf8.size() > w[c])
        w[c] = static_cast<std::uint8_t>(l.utf8.size());
    }
  }
  return w;
}
constexpr auto kWidestFolded = widestMatches(CaseRule::SimpleFolding);
constexpr auto kWidestLowered = widestMatches(CaseRule::Lowering);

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
  const auto& widest = rule == CaseRule::SimpleFolding ? kWidestFolded : kWidestLowered;
  std::size_t n = 0;
  for (const char t : target) {
    const auto c = static_cast<unsigned char>(t);
    n += c < 128 ? widest[c] : 1;
  }
  return n;
}

}  // namespace latchkey::http
