// Helpers shared by the fuzz targets: the fixed secrets and clock the targets
// run with (make_corpus.py signs its seed tokens with the same ones), input
// splitting, and a check that stops the run with a message.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>
#include <utility>

namespace latchkey::fuzz {

// Fixed settings, so that seed tokens signed with this key verify at kNow.
inline constexpr std::string_view kSigningKey = "fuzz-signing-key-5f1c9a7e3b2d4c6a";
inline constexpr std::string_view kLoginPassword = "fuzz pass+word";
inline constexpr std::int64_t kNow = 1800000000;

// A broken property is a crash to libFuzzer: the input is saved as an artifact.
[[noreturn]] inline void fail(const char* what, const char* file, int line) {
  std::fprintf(stderr, "%s:%d: check failed: %s\n", file, line, what);
  std::abort();
}

#define FUZZ_CHECK(cond) ((cond) ? (void)0 : ::latchkey::fuzz::fail(#cond, __FILE__, __LINE__))

inline std::string_view asText(const std::uint8_t* data, std::size_t size) {
  return {reinterpret_cast<const char*>(data), size};
}

// Takes the first byte of the input as a split position scaled to the rest, so
// that every position of a short or long body can be chosen, and returns the
// rest cut there in two chunks.
inline std::pair<std::string_view, std::string_view> splitByFirstByte(std::string_view input) {
  if (input.empty()) return {};
  const auto b = static_cast<unsigned char>(input.front());
  std::string_view rest = input.substr(1);
  const std::size_t at = rest.size() * b / 255;
  return {rest.substr(0, at), rest.substr(at)};
}

// Whether s is well-formed UTF-8 (RFC 3629: no overlong forms, no surrogates,
// nothing above U+10FFFF).
inline bool isUtf8(std::string_view s) {
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  const std::size_t n = s.size();
  std::size_t i = 0;
  while (i < n) {
    const unsigned c = p[i];
    std::size_t len = 1;
    unsigned lo = 0x80, hi = 0xBF;
    if (c < 0x80) {
      ++i;
      continue;
    } else if (c >= 0xC2 && c <= 0xDF) {
      len = 2;
    } else if (c >= 0xE0 && c <= 0xEF) {
      len = 3;
      if (c == 0xE0) lo = 0xA0;
      if (c == 0xED) hi = 0x9F;
    } else if (c >= 0xF0 && c <= 0xF4) {
      len = 4;
      if (c == 0xF0) lo = 0x90;
      if (c == 0xF4) hi = 0x8F;
    } else {
      return false;
    }
    if (n - i < len || p[i + 1] < lo || p[i + 1] > hi) return false;
    for (std::size_t k = 2; k < len; ++k)
      if (p[i + k] < 0x80 || p[i + k] > 0xBF) return false;
    i += len;
  }
  return true;
}

}  // namespace latchkey::fuzz
