/*
 * Checks parseMediaType against a table of header texts, and then the lookup of a single
 * parameter. A text has one of three results: no value when the type itself is malformed, a type
 * with its parameters, or a type with paramsOk false and no parameters. The parameterized test
 * compares in that order and stops early when there is no value. Type and parameter names come out
 * in lower case, while parameter values keep theirs.
 */
#include "http/media_type.hpp"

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

// One row of the table. The text is only a view, which holds because the rows are built from
// string literals that live as long as the program.
struct MediaCase {
  std::string_view text;
  std::optional<std::string> type;  // nullopt: no media type
  // Not compared when type is nullopt, so its value in those rows has no effect.
  bool paramsOk;
  // In the order written. One bad parameter empties the list, even of good ones before it: "b=1;
  // a=2; c=3; a=4" expects none.
  Pairs params;
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of
// MediaCase. Without it a failure would print the raw bytes of the struct.
void PrintTo(const MediaCase& c, std::ostream* os) {
  *os << label(c.text);
}

class MediaTypeTest : public testing::TestWithParam<MediaCase> {};

TEST_P(MediaTypeTest, Parses) {
  const MediaCase& c = GetParam();
  std::optional<MediaType> got = parseMediaType(c.text);
  // Must stop the test on a mismatch: past this point both sides have a value or neither has,
  // which makes *c.type valid below.
  ASSERT_EQ(got.has_value(), c.type.has_value()) << "text: " << c.text;
  if (!got) return;
  EXPECT_EQ(got->type, *c.type) << "text: " << c.text;
  EXPECT_EQ(got->paramsOk, c.paramsOk) << "text: " << c.text;
  EXPECT_EQ(got->params, c.params) << "text: " << c.text;
}

// The two long boundaries differ in their quotes: characters such as ( ) : = ? are not allowed in
// a bare token, so only the quoted one parses. Inside quotes a semicolon does not end the
// parameter and a backslash is dropped from the pair it starts. Empty segments between semicolons
// are skipped, and a=1; A=2 counts as a repeated name.
INSTANTIATE_TEST_SUITE_P(
    Types, MediaTypeTest,
    testing::Values(
        MediaCase{
            "application/x-www-form-urlencoded", "application/x-www-form-urlencoded", true, {}},
        MediaCase{" \tApplication/X-WWW-Form-URLEncoded \t",
                  "application/x-www-form-urlencoded",
                  true,
                  {}},
        MediaCase{
            "multipart/form-data; boundary=----abc'()+_,-.:=?", "multipart/form-data", false, {}},
        MediaCase{"multipart/form-data; boundary=\"----abc'()+_,-./:=?\"",
                  "multipart/form-data",
                  true,
                  {{"boundary", "----abc'()+_,-./:=?"}}},
        MediaCase{"text/plain;Charset=UTF-8;Format=Flowed",
                  "text/plain",
                  true,
                  {{"charset", "UTF-8"}, {"format", "Flowed"}}},
        MediaCase{"text/plain ; charset = utf-8 ", "text/plain", true, {{"charset", "utf-8"}}},
        MediaCase{"text/plain; a=\"x \\\"y\\\\ ;z\"", "text/plain", true, {{"a", "x \"y\\ ;z"}}},
        MediaCase{"text/plain; a=\"\"", "text/plain", true, {{"a", ""}}},
        MediaCase{"text/plain;", "text/plain", true, {}},
        MediaCase{"text/plain;; a=1 ;", "text/plain", true, {{"a", "1"}}},
        // Bad parameters: the type survives, the parameters do not.
        MediaCase{"text/plain; charset", "text/plain", false, {}},
        MediaCase{"text/plain; charset=", "text/plain", false, {}},
        MediaCase{"text/plain; =x", "text/plain", false, {}},
        MediaCase{"text/plain; a=\"open", "text/plain", false, {}},
        MediaCase{"text/plain; a=\"x\\", "text/plain", false, {}},
        MediaCase{"text/plain; a=\"x\"y", "text/plain", false, {}},
        MediaCase{"text/plain; a=b c", "text/plain", false, {}},
        MediaCase{"text/plain; a=\"\x01\"", "text/plain", false, {}},
        MediaCase{"text/plain; a=1; A=2", "text/plain", false, {}},
        MediaCase{"text/plain; b=1; a=2; c=3; a=4", "text/plain", false, {}},
        MediaCase{"multipart/form-data; boundary=x; boundary=y", "multipart/form-data", false, {}},
        // No media type at all.
        MediaCase{"", std::nullopt, false, {}}, MediaCase{" \t ", std::nullopt, false, {}},
        MediaCase{"text", std::nullopt, false, {}}, MediaCase{"text/", std::nullopt, false, {}},
        MediaCase{"/plain", std::nullopt, false, {}},
        MediaCase{"text/plain extra", std::nullopt, false, {}},
        MediaCase{"text/plain/x", std::nullopt, false, {}},
        MediaCase{"te xt/plain", std::nullopt, false, {}},
        MediaCase{"text/pl\"ain\"", std::nullopt, false, {}},
        MediaCase{"; charset=utf-8", std::nullopt, false, {}}));

TEST(MediaType, ParamLookupIgnoresCase) {
  std::optional<MediaType> m = parseMediaType("multipart/form-data; BOUNDARY=abc");
  ASSERT_TRUE(m);
  // Guards the dereference in the next check, since param returns null for a name that is not
  // there.
  ASSERT_NE(m->param("boundary"), nullptr);
  EXPECT_EQ(*m->param("Boundary"), "abc");
  EXPECT_EQ(m->param("charset"), nullptr);
}

}  // namespace
}  // namespace latchkey::http
