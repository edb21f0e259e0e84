#include "http/forms.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "form_support.hpp"
#include "http/body_limits.hpp"
#include "string_body.hpp"

namespace latchkey::http {
namespace {

using namespace bodytest;

using namespace formtest;

constexpr std::string_view kUrlEncoded = "application/x-www-form-urlencoded";

// Hands `body` over as the request context does: through the body pump, for
// as long as the fields want it. Returns the bytes handed over.
std::size_t gather(FormFields& f, std::string_view body) {
  StringBody source(body);
  if (f.wantsBody()) pumpString(source, body.size(), f, f.bodyLimit());
  return source.given();
}

std::string repeat(std::string_view unit, std::size_t times) {
  std::string out;
  out.reserve(unit.size() * times);
  for (std::size_t i = 0; i < times; ++i) out += unit;
  return out;
}

struct HeldCase {
  const char* name;
  std::string contentType;
  std::string query;
  std::string body;
  std::size_t maxHeld;
};

TEST(FormFields, HeldSizeStaysNearTheBytesReceived) {
  const std::string tinyPairs = repeat("a&", kMaxBodyBytes / 2);
  const std::string manyParts =
      repeat("--b\r\nContent-Disposition: form-data; name=a\r\n\r\n\r\n", 999) + "--b--\r\n";
  const std::string bigValue(24 << 20, 'v');
  const std::string bigPart =
      "--b\r\nContent-Disposition: form-data; name=a\r\n\r\n" + bigValue + "\r\n--b--\r\n";
  const HeldCase cases[] = {
      // Lookups scan the raw text: only its slack comes on top.
      {"10 MiB of empty URL-encoded pairs", std::string(kUrlEncoded), "", tinyPairs,
       tinyPairs.size() + tinyPairs.size() / 8},
      // The query string is viewed where the request holds it.
      {"1 MiB of empty pairs in the query", "", repeat("a&", 512 * 1024), "", 0},
      {"999 empty multipart fields", "multipart/form-data; boundary=b", "", manyParts,
       manyParts.size() / 2},
      {"one 24 MiB multipart field", "multipart/form-data; boundary=b", "", bigPart,
       bigValue.size() + bigValue.size() / 8 + 64},
  };
  for (const HeldCase& c : cases) {
    SCOPED_TRACE(c.name);
    FormFields f(c.contentType, c.query, c.body.empty());
    EXPECT_EQ(gather(f, c.body), c.body.size());
    EXPECT_FALSE(f.problem());
    EXPECT_LE(f.bytesHeld(), c.maxHeld);
    std::optional<std::string_view> a = f.find("a");
    ASSERT_TRUE(a);
    EXPECT_EQ(a->size(), c.body == bigPart ? bigValue.size() : 0);
    EXPECT_FALSE(f.find("b"));
    // Looking up holds nothing more: no value needed decoding.
    EXPECT_LE(f.bytesHeld(), c.maxHeld);
  }
}

TEST(FormFields, TooLongUrlEncodedBodyIsLeftUnreadAndHoldsNothing) {
  const std::string body = "a=1&" + std::string(kMaxBodyBytes + 100000, 'x');
  FormFields f(kUrlEncoded, "b=2", false);
  EXPECT_LT(gather(f, body), body.size());
  EXPECT_FALSE(f.wantsBody());
  EXPECT_TRUE(f.problem());
  EXPECT_EQ(f.bytesHeld(), 0u);
  EXPECT_FALSE(f.find("a"));
  EXPECT_EQ(f.find("b"), "2");
}

TEST(FormFields, DecodedValuesOutliveLaterLookups) {
  // Short values are kept in the fields' own block, the long one and those
  // past the block's end on the heap: each view lasts all the same.
  const std::string query = "q=%51%51&a=query&l=" + repeat("%41", 100);
  FormFields f(kUrlEncoded, query, false);
  gather(f, "a=%41%42+c&b=%43%44%45%46%47%48%49%4A%4B%4C%4D%4E%4F%50%51%52");
  std::vector<std::pair<std::string_view, std::string>> want = {
      {"a", "AB c"}, {"b", "CDEFGHIJKLMNOPQR"}, {"l", std::string(100, 'A')}, {"q", "QQ"}};
  for (int round = 0; round < 8; ++round) want.emplace_back("b", "CDEFGHIJKLMNOPQR");
  std::vector<std::string_view> got;
  for (const auto& [name, value] : want) {
    const std::optional<std::string_view> v = f.find(name);
    ASSERT_TRUE(v) << name;
    got.push_back(*v);
  }
  for (std::size_t i = 0; i < want.size(); ++i) EXPECT_EQ(got[i], want[i].second) << i;
  EXPECT_GT(f.bytesHeld(), 100u);
}

TEST(FormFields, FindIfTakesTheFirstMatchingNameOfAnySource) {
  FormFields f("multipart/form-data; boundary=b", "X=query", false);
  gather(f, "--b\r\nContent-Disposition: form-data; name=x\r\n\r\nmultipart\r\n--b--\r\n");
  EXPECT_EQ(f.findIf([](std::string_view n) { return n == "x" || n == "X"; }), "query");
  EXPECT_EQ(f.findIf([](std::string_view n) { return n == "x"; }), "multipart");
  EXPECT_FALSE(f.findIf([](std::string_view) { return false; }));
}

}  // namespace
}  // namespace latchkey::http
