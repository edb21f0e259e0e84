// Segment decoding: base64urlDecode and base64urlDecodedSize on any text,
// checked against a plain bit-by-bit decoder, and encode/decode round trips of
// the input taken as bytes.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base64url.hpp"
#include "harness.hpp"

namespace {

using namespace latchkey;

int sextet(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '-') return 62;
  if (c == '_') return 63;
  return -1;
}

// The decoding a segment should have: "=" padding completed to a multiple of
// four (at most two "=" in all), every other character in the alphabet, the
// spare low bits of the last character dropped.
std::optional<std::string> referenceDecode(std::string_view text) {
  std::size_t given = 0;
  while (given < text.size() && text[text.size() - 1 - given] == '=') ++given;
  const std::size_t missing = (4 - text.size() % 4) % 4;
  if (given + missing > 2) return std::nullopt;
  std::string_view data = text.substr(0, text.size() - given);
  std::string out;
  std::uint32_t bits = 0;
  int count = 0;
  for (char c : data) {
    const int v = sextet(c);
    if (v < 0) return std::nullopt;
    bits = bits << 6 | static_cast<std::uint32_t>(v);
    count += 6;
    if (count >= 8) {
      count -= 8;
      out.push_back(static_cast<char>(bits >> count & 0xFF));
    }
  }
  return out;
}

// Decodes into a heap block of exactly the promised bound, so that a write past
// it is an AddressSanitizer report.
std::optional<std::string> decode(std::string_view text) {
  const std::size_t bound = base64urlMaxDecodedSize(text.size());
  std::unique_ptr<unsigned char[]> out(new unsigned char[bound]);
  const auto n = base64urlDecode(text, out.get());
  if (!n) return std::nullopt;
  FUZZ_CHECK(*n <= bound);
  return std::string(reinterpret_cast<const char*>(out.get()), *n);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input = fuzz::asText(data, size);

  // The input as a segment.
  const auto decoded = decode(input);
  const auto expected = referenceDecode(input);
  FUZZ_CHECK(decoded.has_value() == expected.has_value());
  if (decoded) {
    FUZZ_CHECK(*decoded == *expected);
    const auto predicted = base64urlDecodedSize(input);
    FUZZ_CHECK(predicted && *predicted == decoded->size());
  }

  // The input as bytes: the encoding has the promised size, only url-safe
  // characters, and decodes back, with and without padding.
  std::string encoded;
  base64urlAppend(encoded, input);
  FUZZ_CHECK(encoded.size() == base64urlEncodedSize(size));
  for (char c : encoded) FUZZ_CHECK(sextet(c) >= 0);
  const auto back = decode(encoded);
  FUZZ_CHECK(back && *back == input);
  std::string padded = encoded + std::string((4 - encoded.size() % 4) % 4, '=');
  const auto backPadded = decode(padded);
  FUZZ_CHECK(backPadded && *backPadded == input);
  return 0;
}
