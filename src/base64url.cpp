#include "base64url.hpp"

#include <array>
#include <cstdint>

namespace latchkey {
namespace {

// Maps a character to its six-bit value shifted to where it lands in a group
// of three bytes when it is the character at `position` of a group of four,
// or to kInvalid outside the alphabet; OR-ing the four lookups gives the group.
constexpr std::uint32_t kInvalid = 0x01000000;

constexpr std::array<std::uint32_t, 256> makeDecodeTable(int position) {
  std::array<std::uint32_t, 256> t{};
  for (auto& v : t) v = kInvalid;
  for (std::uint32_t i = 0; i < 64; ++i) {
    t[static_cast<unsigned char>(kBase64urlAlphabet[i])] = i << (18 - 6 * position);
  }
  return t;
}
constexpr std::array<std::array<std::uint32_t, 256>, 4> kDecode = {
    makeDecodeTable(0), makeDecodeTable(1), makeDecodeTable(2), makeDecodeTable(3)};

// Decodes the group of four characters at p into three bytes at o; the result
// has kInvalid set when a character is outside the alphabet.
inline std::uint32_t decodeGroup(const unsigned char* p, unsigned char* o) {
  const std::uint32_t v = kDecode[0][p[0]] | kDecode[1][p[1]] | kDecode[2][p[2]] | kDecode[3][p[3]];
  o[0] = static_cast<unsigned char>(v >> 16);
  o[1] = static_cast<unsigned char>(v >> 8);
  o[2] = static_cast<unsigned char>(v);
  return v;
}

}  // namespace

bool base64urlDecodeGroups(const char* text, std::size_t groups, unsigned char* out) {
  const auto* p = reinterpret_cast<const unsigned char*>(text);
  std::uint32_t bad = 0;
  for (std::size_t i = 0; i < groups; ++i) bad |= decodeGroup(p + 4 * i, out + 3 * i);
  return (bad & kInvalid) == 0;
}

void base64urlAppend(std::string& out, std::string_view bytes) {
  const std::size_t old = out.size();
  out.resize(old + base64urlEncodedSize(bytes.size()));
  base64urlEncode(bytes, out.data() + old);
}

std::optional<std::size_t> base64urlDecodedSize(std::string_view text) {
  const std::size_t missing = (4 - text.size() % 4) % 4;
  std::size_t given = 0;
  while (given < text.size() && text[text.size() - 1 - given] == '=') ++given;
  // Padding completes the last group of four and holds at most two "=".
  if (missing + given > 2) return std::nullopt;
  return (text.size() + missing) / 4 * 3 - (missing + given);
}

std::optional<std::size_t> base64urlDecode(std::string_view text, unsigned char* out) {
  const auto size = base64urlDecodedSize(text);
  if (!size) return std::nullopt;
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  // The characters that carry data: everything before the trailing "=".
  std::size_t n = *size / 3 * 4 + (*size % 3 == 0 ? 0 : *size % 3 + 1);
  std::uint32_t bad = 0;
  unsigned char* o = out;
  for (; n >= 4; n -= 4, p += 4, o += 3) bad |= decodeGroup(p, o);
  if (n >= 2) {
    // The low bits of the last character fall outside the output and are dropped.
    std::uint32_t v = kDecode[0][p[0]] | kDecode[1][p[1]];
    if (n == 3) v |= kDecode[2][p[2]];
    bad |= v;
    *o++ = static_cast<unsigned char>(v >> 16);
    if (n == 3) *o++ = static_cast<unsigned char>(v >> 8);
  }
  if (bad & kInvalid) return std::nullopt;
  return static_cast<std::size_t>(o - out);
}

}  // namespace latchkey
