// Decoding and encoding UTF-8 one character at a time, shared by the JSON
// reader (of token texts and bodies alike), the answer writer and the log.
#pragma once

#include <cstddef>
#include <string_view>

namespace latchkey {

// U+FFFD REPLACEMENT CHARACTER, which stands for bytes that are not UTF-8.
inline constexpr char32_t kReplacementRune = 0xFFFD;
inline constexpr std::string_view kReplacementUtf8 = "\xEF\xBF\xBD";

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
  constexpr DecodedRune kBad{kReplacementRune, 1, true};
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

// When s is a proper beginning of a well-formed sequence (shorter than the
// sequence its first byte starts), the length of the whole sequence; else 0.
// Lets a reader of chunked text hold back a character cut by a chunk's end.
inline std::size_t utf8TruncatedLength(std::string_view s) {
  if (s.empty() || s.size() >= 4) return 0;
  const auto c0 = static_cast<unsigned char>(s[0]);
  const std::size_t need = c0 >= 0xC2 && c0 < 0xE0   ? 2
                           : c0 >= 0xE0 && c0 < 0xF0 ? 3
                           : c0 >= 0xF0 && c0 < 0xF5 ? 4
                                                     : 0;
  if (need <= s.size()) return 0;
  if (s.size() == 1) return need;  // every lead byte has some valid second byte
  // Bytes after the second may be any continuation byte: complete the
  // sequence with the smallest and decode it.
  char full[4];
  for (std::size_t i = 0; i < need; ++i) full[i] = i < s.size() ? s[i] : '\x80';
  const DecodedRune d = decodeUtf8(std::string_view(full, need));
  return d.invalid ? 0 : need;
}

// Writes the UTF-8 form of cp (at most U+10FFFF, not a surrogate) to out,
// which has room for 4 bytes; returns the bytes written.
inline std::size_t encodeUtf8(char32_t cp, char* out) {
  if (cp < 0x80) {
    out[0] = static_cast<char>(cp);
    return 1;
  }
  if (cp < 0x800) {
    out[0] = static_cast<char>(0xC0 | cp >> 6);
    out[1] = static_cast<char>(0x80 | (cp & 0x3F));
    return 2;
  }
  if (cp < 0x10000) {
    out[0] = static_cast<char>(0xE0 | cp >> 12);
    out[1] = static_cast<char>(0x80 | (cp >> 6 & 0x3F));
    out[2] = static_cast<char>(0x80 | (cp & 0x3F));
    return 3;
  }
  out[0] = static_cast<char>(0xF0 | cp >> 18);
  out[1] = static_cast<char>(0x80 | (cp >> 12 & 0x3F));
  out[2] = static_cast<char>(0x80 | (cp >> 6 & 0x3F));
  out[3] = static_cast<char>(0x80 | (cp & 0x3F));
  return 4;
}

}  // namespace latchkey
