#include "base64url.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace latchkey {
namespace {

std::string encode(std::string_view bytes) {
  std::string out;
  base64urlAppend(out, bytes);
  return out;
}

std::optional<std::string> decode(std::string_view text) {
  std::vector<unsigned char> buf(base64urlMaxDecodedSize(text.size()) + 1);
  const auto n = base64urlDecode(text, buf.data());
  if (!n) return std::nullopt;
  EXPECT_EQ(base64urlDecodedSize(text), n) << text;
  return std::string(reinterpret_cast<const char*>(buf.data()), *n);
}

TEST(Base64url, EncodesWithoutPadding) {
  // RFC 4648 section 10, with the padding stripped, plus the two url-safe digits.
  const struct {
    std::string_view bytes, text;
  } cases[] = {
      {"", ""},
      {"f", "Zg"},
      {"fo", "Zm8"},
      {"foo", "Zm9v"},
      {"foob", "Zm9vYg"},
      {"fooba", "Zm9vYmE"},
      {"foobar", "Zm9vYmFy"},
      {"\xfb\xff", "-_8"},
      {"\xff\xff\xfe", "___-"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(encode(c.bytes), c.text);
    EXPECT_EQ(base64urlEncodedSize(c.bytes.size()), c.text.size());
    EXPECT_EQ(decode(c.text), std::string(c.bytes)) << c.text;
  }
}

TEST(Base64url, RoundTripsEveryByteValue) {
  std::string bytes;
  for (int i = 0; i < 256; ++i) bytes.push_back(static_cast<char>(i));
  for (std::size_t n = 0; n <= bytes.size(); n += 37) {
    EXPECT_EQ(decode(encode(bytes.substr(0, n))), bytes.substr(0, n));
  }
}

TEST(Base64url, DecodingRules) {
  const struct {
    std::string_view text;
    std::optional<std::string_view> bytes;
  } cases[] = {
      // Padding is optional and completes the last group of four.
      {"Zm8", "fo"},
      {"Zm8=", "fo"},
      {"Zg", "f"},
      {"Zg=", "f"},
      {"Zg==", "f"},
      // A length of 4k+1 cannot be completed.
      {"Z", std::nullopt},
      {"Zm9vY", std::nullopt},
      {"Zm9vY===", std::nullopt},
      // Padding only at the end, and at most two.
      {"Z===", std::nullopt},
      {"Z==", std::nullopt},
      {"====", std::nullopt},
      {"Zg==Zg==", std::nullopt},
      {"Z=g=", std::nullopt},
      {"Zm9v====", std::nullopt},
      // Only the url-safe alphabet.
      {"+/8=", std::nullopt},
      {"Zm+v", std::nullopt},
      {"Zm/v", std::nullopt},
      {"Zm9 ", std::nullopt},
      {"Zm9\n", std::nullopt},
      {"Zm9v\r\nYg", std::nullopt},
      {std::string_view("Zm\0v", 4), std::nullopt},
      {"Zm9\x80", std::nullopt},
      // The unused low bits of the last character are ignored.
      {"AA", std::string_view("\0", 1)},
      {"AP", std::string_view("\0", 1)},
      {"AQ", "\x01"},
      {"AAA", std::string_view("\0\0", 2)},
      {"AAD", std::string_view("\0\0", 2)},
      {"", ""},
  };
  for (const auto& c : cases) {
    const auto got = decode(c.text);
    if (c.bytes) {
      EXPECT_EQ(got, std::string(*c.bytes)) << c.text;
    } else {
      EXPECT_EQ(got, std::nullopt) << c.text;
    }
  }
}

// Whole groups decode as the general decoder decodes them, and a character
// outside the alphabet anywhere in any group fails them.
TEST(Base64url, WholeGroups) {
  const std::string text = encode("\"0123456789abcdef\"");
  ASSERT_EQ(text.size(), 24u);
  unsigned char out[18];
  ASSERT_TRUE(base64urlDecodeGroups(text.data(), 6, out));
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(out), sizeof out), decode(text));
  EXPECT_TRUE(base64urlDecodeGroups(text.data(), 0, out));
  for (std::size_t at = 0; at < text.size(); ++at) {
    for (const char c : {'=', '+', '/', '.', '\0', '\x80'}) {
      std::string changed = text;
      changed[at] = c;
      EXPECT_FALSE(base64urlDecodeGroups(changed.data(), 6, out)) << at << " " << int(c);
    }
  }
}

}  // namespace
}  // namespace latchkey
