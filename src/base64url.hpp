// Base64url (RFC 4648, section 5) as JSON Web Tokens use it: unpadded on
// output, padding optional on input.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace latchkey {

// Length of the unpadded encoding of n bytes.
constexpr std::size_t base64urlEncodedSize(std::size_t n) {
  return n / 3 * 4 + (n % 3 == 0 ? 0 : n % 3 + 1);
}

// The url-safe alphabet: "-" and "_" for 62 and 63.
inline constexpr char kBase64urlAlphabet[] =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

// Writes the unpadded encoding of bytes to out, which holds
// base64urlEncodedSize(bytes.size()) characters; returns the end of the output.
// Usable at compile time, for texts that never change.
constexpr char* base64urlEncode(std::string_view bytes, char* out) {
  constexpr const char* a = kBase64urlAlphabet;
  auto byte = [&](std::size_t i) {
    return static_cast<unsigned>(static_cast<unsigned char>(bytes[i]));
  };
  std::size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    const unsigned v = byte(i) << 16 | byte(i + 1) << 8 | byte(i + 2);
    *out++ = a[v >> 18];
    *out++ = a[(v >> 12) & 63];
    *out++ = a[(v >> 6) & 63];
    *out++ = a[v & 63];
  }
  const std::size_t n = bytes.size() - i;
  if (n == 1) {
    *out++ = a[byte(i) >> 2];
    *out++ = a[(byte(i) & 3) << 4];
  } else if (n == 2) {
    *out++ = a[byte(i) >> 2];
    *out++ = a[(byte(i) & 3) << 4 | byte(i + 1) >> 4];
    *out++ = a[(byte(i + 1) & 15) << 2];
  }
  return out;
}

// Appends the unpadded encoding of bytes to out.
void base64urlAppend(std::string& out, std::string_view bytes);

// An upper bound on the decoded size of a segment of n characters.
constexpr std::size_t base64urlMaxDecodedSize(std::size_t n) {
  return (n + 3) / 4 * 3;
}

// Decodes a segment into out (at least base64urlMaxDecodedSize(text.size())
// bytes) and returns the number of bytes written, or nullopt when the text is
// not base64url. A segment whose length is not a multiple of four is read as if
// "=" padding completed it, so padded and unpadded forms decode alike and a
// length of 4k+1 fails. Characters outside the url-safe alphabet ("+" and "/"
// among them) fail; the unused low bits of the last character are ignored.
std::optional<std::size_t> base64urlDecode(std::string_view text, unsigned char* out);

// Decodes `groups` whole groups of four characters at `text` into three bytes
// each at `out`, and returns false when a character is outside the alphabet
// (`out` then holds no meaningful bytes). No padding and no sizes: for a
// caller that knows where the groups lie, without base64urlDecode's work to
// find them.
bool base64urlDecodeGroups(const char* text, std::size_t groups, unsigned char* out);

// The decoded size that base64urlDecode would report for text if every
// character were valid, or nullopt when the padding alone makes it invalid.
// Lets a caller reject a segment of the wrong size before decoding it.
std::optional<std::size_t> base64urlDecodedSize(std::string_view text);

}  // namespace latchkey
