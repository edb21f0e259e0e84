// JSON rendering of answer bodies, and the UTF-8 decoding shared with the log.
#pragma once

#include <boost/json/value.hpp>

#include <cstddef>
#include <initializer_list>
#include <string>
#include <string_view>
#include <utility>

#include "http/errors.hpp"

namespace latchkey::http {

// Objects and arrays nested deeper than this are refused instead of recursing
// without bound; no answer of the service comes anywhere near it.
inline constexpr std::size_t kMaxEncodeDepth = 1000;

// Appends the JSON text of v to out: compact, or with pretty indented by two
// spaces per level with one member or element per line. Object members are
// written in ascending byte order of their keys. "<", ">", "&", U+2028 and
// U+2029 are escaped so the text is safe inside HTML and JavaScript; each
// byte that is not valid UTF-8 becomes \ufffd. Integral doubles below 1e21
// are written without fraction or exponent. A NaN or infinite double, or
// nesting deeper than kMaxEncodeDepth, gives an InternalError and leaves out
// exactly as it was.
Error appendJson(std::string& out, const boost::json::value& v, bool pretty);

// The JSON text of v, as appendJson writes it.
Result<std::string> encodeJson(const boost::json::value& v, bool pretty);

// A member of a flat object whose values are all strings.
using StringMember = std::pair<std::string_view, std::string_view>;

// Appends the object of these string members exactly as appendJson writes the
// equivalent map, without building one: the answers made on every request
// (token pairs, error bodies) are flat string objects.
void appendStringObject(std::string& out, std::initializer_list<StringMember> members, bool pretty);

// One character decoded from the front of a byte string.
struct DecodedRune {
  char32_t rune;     // the code point, or U+FFFD when invalid is set
  std::size_t size;  // bytes consumed: 1 to 4, and always 1 when invalid
  bool invalid;      // the first byte does not start a valid UTF-8 sequence
};

// Decodes the first character of s, which must not be empty. Overlong forms,
// surrogate encodings, code points above U+10FFFF, stray continuation bytes
// and truncated sequences are all invalid and consume exactly one byte, so a
// caller that replaces or escapes them treats every bad byte on its own.
inline DecodedRune decodeUtf8(std::string_view s) {
  const auto b = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
  const unsigned char c0 = b(0);
  if (c0 < 0x80) return {c0, 1, false};
  constexpr DecodedRune kBad{0xFFFD, 1, true};
  // The allowed range of the second byte narrows for E0, ED, F0 and F4 to
  // exclude overlong forms, surrogates and code points above U+10FFFF.
  std::size_t need;
  unsigned char lo = 0x80, hi = 0xBF;
  char32_t r;
  if (c0 < 0xC2) {
    return kBad;
  } else if (c0 < 0xE0) {
    need = 2;
    r = c0 & 0x1F;
  } else if (c0 < 0xF0) {
    need = 3;
    r = c0 & 0x0F;
    if (c0 == 0xE0) lo = 0xA0;
    if (c0 == 0xED) hi = 0x9F;
  } else if (c0 < 0xF5) {
    need = 4;
    r = c0 & 0x07;
    if (c0 == 0xF0) lo = 0x90;
    if (c0 == 0xF4) hi = 0x8F;
  } else {
    return kBad;
  }
  if (s.size() < need) return kBad;
  if (b(1) < lo || b(1) > hi) return kBad;
  r = (r << 6) | (b(1) & 0x3F);
  for (std::size_t i = 2; i < need; ++i) {
    if ((b(i) & 0xC0) != 0x80) return kBad;
    r = (r << 6) | (b(i) & 0x3F);
  }
  return {r, need, false};
}

}  // namespace latchkey::http
