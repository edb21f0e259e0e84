#include "text/utf8.hpp"

#include <gtest/gtest.h>

#include <string>

namespace latchkey::http {
namespace {

TEST(Utf8, EncodesEachLengthAndDecodesBack) {
  struct Case {
    char32_t cp;
    std::string bytes;
  };
  // U+0000 needs the counted constructor, as a string built from a plain "\0" literal would be
  // empty.
  const Case cases[] = {
      {0x00, std::string(1, '\0')},
      {0x7F, "\x7F"},
      {0x80, "\xC2\x80"},
      {0x7FF, "\xDF\xBF"},
      {0x800, "\xE0\xA0\x80"},
      {kReplacementRune, std::string(kReplacementUtf8)},
      {0xFFFF, "\xEF\xBF\xBF"},
      {0x10000, "\xF0\x90\x80\x80"},
      {0x10FFFF, "\xF4\x8F\xBF\xBF"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(static_cast<unsigned>(c.cp));
    char out[4];
    const std::size_t n = encodeUtf8(c.cp, out);
    EXPECT_EQ(std::string(out, n), c.bytes);
    const DecodedRune d = decodeUtf8(c.bytes);
    EXPECT_FALSE(d.invalid);
    EXPECT_EQ(d.rune, c.cp);
    EXPECT_EQ(d.size, c.bytes.size());
  }
}

}  // namespace
}  // namespace latchkey::http
