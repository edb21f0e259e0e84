#include "http/urlencoded.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "form_support.hpp"

namespace latchkey::http {
namespace {

using namespace formtest;

struct PairsCase {
  std::string_view text;
  Pairs want;
  bool clean;
};

void PrintTo(const PairsCase& c, std::ostream* os) {
  *os << label(c.text);
}

class DecodePairsTest : public testing::TestWithParam<PairsCase> {};

TEST_P(DecodePairsTest, Decodes) {
  const PairsCase& c = GetParam();
  Pairs got;
  bool clean = decodePairs(c.text, [&](std::string_view n, std::string_view v) {
    got.emplace_back(std::string(n), std::string(v));
  });
  EXPECT_EQ(got, c.want) << "text: " << c.text;
  EXPECT_EQ(clean, c.clean) << "text: " << c.text;
}

INSTANTIATE_TEST_SUITE_P(
    Pairs, DecodePairsTest,
    testing::Values(
        // Separators, empty pairs, the first '='.
        PairsCase{"", {}, true}, PairsCase{"a=1&b=2", {{"a", "1"}, {"b", "2"}}, true},
        PairsCase{"a=1;b=2", {{"a", "1"}, {"b", "2"}}, true},
        PairsCase{"&&a=1&;;&b&", {{"a", "1"}, {"b", ""}}, true},
        PairsCase{"a=b=c&d=", {{"a", "b=c"}, {"d", ""}}, true}, PairsCase{"=v", {{"", "v"}}, true},
        PairsCase{"a=1&a=2", {{"a", "1"}, {"a", "2"}}, true},
        // '+' and escapes in names and values, hex of either case, no double decoding.
        PairsCase{"a+b=c+d+", {{"a b", "c d "}}, true},
        PairsCase{"%6a%6F%6E=%4a%4A", {{"jon", "JJ"}}, true},
        PairsCase{"p=%2B%25%2541%26x", {{"p", "+%%41&x"}}, true},
        PairsCase{"z=%00%ff", {{"z", std::string("\0\xff", 2)}}, true},
        // A malformed escape drops only its own pair, in a name or a value.
        PairsCase{"a=%&b=2", {{"b", "2"}}, false}, PairsCase{"a=1&b=%4", {{"a", "1"}}, false},
        PairsCase{"a=%zz;b=2", {{"b", "2"}}, false},
        PairsCase{"a=%4g&b=%g4&c=3", {{"c", "3"}}, false},
        PairsCase{"%zz=1&b=2", {{"b", "2"}}, false}, PairsCase{"a%=1&b=%%41", {}, false}));

TEST(DecodePairs, NameAndValueDecodeIndependently) {
  // Both halves need decoding: the value's scratch must not overwrite the name.
  Pairs got;
  decodePairs("%61%61=%62%62&c+=+d", [&](std::string_view n, std::string_view v) {
    got.emplace_back(std::string(n), std::string(v));
  });
  EXPECT_EQ(got, (Pairs{{"aa", "bb"}, {"c ", " d"}}));
}

TEST(DecodePairs, EscapeCutShortByTheEndOfTheView) {
  // The bytes after the view are hex digits, but they are not part of the text.
  std::string_view text = std::string_view("a=1&b=%41").substr(0, 8);
  Pairs got;
  bool clean = decodePairs(text, [&](std::string_view n, std::string_view v) {
    got.emplace_back(std::string(n), std::string(v));
  });
  EXPECT_FALSE(clean);
  EXPECT_EQ(got, (Pairs{{"a", "1"}}));
}

TEST(DecodePairs, PlainPairsViewTheInput) {
  std::string_view text = "username=jon&password=secret";
  int calls = 0;
  decodePairs(text, [&](std::string_view n, std::string_view v) {
    ++calls;
    EXPECT_GE(n.data(), text.data());
    EXPECT_LE(v.data() + v.size(), text.data() + text.size());
  });
  EXPECT_EQ(calls, 2);
}

}  // namespace
}  // namespace latchkey::http
