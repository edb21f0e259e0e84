/*
 * Feeds request bodies to JsonMemberBinder for the member refresh_token and checks both the end
 * state and the string bound. The table sends each body through expectAnyChunking, while the limit
 * tests call run on text in one piece and, for nesting, again on what bytesOf makes of it. Two
 * tests drive the binder by hand with feed, finish and value, to see what it reports between
 * chunks. One rule runs through them: a value becomes visible when the outermost JSON value
 * closes, so a body that fails later leaves nothing bound, even if the wanted string was complete.
 */
#include "http/json_binder.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "binder_support.hpp"
#include "http/body_limits.hpp"

namespace latchkey::http {
namespace {

using namespace bindtest;

// Folds to the ASCII letter s under Unicode case folding, so a name spelled with it must still
// match. The two bytes carry 0x05 and 0x3F, and 0x05 * 64 + 0x3F = 0x17F.
const std::string kLongS = "\xC5\xBF";            // U+017F LATIN SMALL LETTER LONG S
const std::string kKelvin = "\xE2\x84\xAA";       // U+212A KELVIN SIGN
const std::string kReplacement = "\xEF\xBF\xBD";  // U+FFFD

TEST(JsonMemberBinder, BindsByChunkIndependentRules) {
  const std::vector<Case> cases = {
      {"plain member", R"({"refresh_token":"abc"})", kDone, "abc"},
      {"name in capitals", R"({"REFRESH_TOKEN":"abc"})", kDone, "abc"},
      {"mixed case", R"({"Refresh_Token":"abc"})", kDone, "abc"},
      {"long s folds to s", "{\"refre" + kLongS + "h_token\":\"abc\"}", kDone, "abc"},
      {"Kelvin sign folds to k", "{\"refresh_to" + kKelvin + "en\":\"abc\"}", kDone, "abc"},
      {"escaped name", R"({"refre\u017Fh_\u0074oken":"abc"})", kDone, "abc"},
      {"field name does not match", R"({"RefreshToken":"abc"})", kDone, kNothing},
      {"near misses", R"({"refresh_toke":"a","refresh_tokens":"b","refresh_token ":"c"})", kDone,
       kNothing},
      {"other non-ASCII does not fold", "{\"refresh_tok\xC3\xA9n\":\"abc\"}", kDone, kNothing},
      {"invalid UTF-8 name", "{\"refre\xC5h_token\":\"abc\"}", kDone, kNothing},
      {"string then number keeps string", R"({"refresh_token":"abc","refresh_token":123})", kDone,
       "abc"},
      {"null leaves value", R"({"refresh_token":"abc","refresh_token":null})", kDone, "abc"},
      {"null alone binds nothing", R"({"refresh_token":null})", kDone, kNothing},
      {"number alone binds nothing", R"({"refresh_token":123})", kDone, kNothing},
      {"last string wins", R"({"refresh_token":"a","REFRESH_TOKEN":"b"})", kDone, "b"},
      {"containers and bools are skipped",
       R"({"refresh_token":"a","refresh_token":{"refresh_token":"x"},)"
       R"("refresh_token":["y"],"refresh_token":true,"refresh_token":-1.5e3})",
       kDone, "a"},
      {"members after a skipped one apply", R"({"refresh_token":[],"refresh_token":"b"})", kDone,
       "b"},
      {"empty string binds", R"({"refresh_token":""})", kDone, ""},
      {"escapes decoded", R"({"refresh_token":"a\"b\\c\/d\n\t\u00e9\ud83d\ude00"})", kDone,
       "a\"b\\c/d\n\t\xC3\xA9\xF0\x9F\x98\x80"},
      {"token pair", R"({"access_token":"AAA.BBB.CCC","refresh_token":"RRR.SSS.TTT"})", kDone,
       "RRR.SSS.TTT"},
      {"leading whitespace", " \r\n\t{\"refresh_token\":\"abc\"}", kDone, "abc"},
      {"bytes after the object", R"({"refresh_token":"abc"} {"refresh_token":"x"} garbage{)", kDone,
       "abc"},
      {"huge numbers elsewhere",
       R"({"n":1e400,"m":123456789012345678901234567890,)"
       R"("refresh_token":"abc"})",
       kDone, "abc"},
      {"invalid UTF-8 in value reads as U+FFFD", "{\"refresh_token\":\"a\xFF\xE2\x84z\"}", kDone,
       "a" + kReplacement + kReplacement + kReplacement + "z"},
      {"invalid UTF-8 elsewhere", "{\"x\":\"\xC0\xAF\",\"refresh_token\":\"abc\"}", kDone, "abc"},
      {"nested member", R"({"outer":{"refresh_token":"abc"}})", kDone, kNothing},
      {"member in nested array", R"({"a":[{"refresh_token":"abc"}]})", kDone, kNothing},
      {"nested then top level", R"({"o":{"refresh_token":"x"},"refresh_token":"y"})", kDone, "y"},
      {"string value", R"("abc")", kDone, kNothing},
      {"array value", R"([{"refresh_token":"abc"}])", kDone, kNothing},
      {"null value", "null", kDone, kNothing},
      {"number value", "123", kDone, kNothing},
      {"bool value", "true", kDone, kNothing},
      {"no closing brace", R"({"refresh_token":"abc")", kFailed, kNothing},
      {"ends after comma", R"({"refresh_token":"abc",)", kFailed, kNothing},
      {"ends inside string", R"({"refresh_token":"ab)", kFailed, kNothing},
      {"trailing comma", R"({"refresh_token":"abc",})", kFailed, kNothing},
      {"missing comma", R"({"refresh_token":"abc" "x":1})", kFailed, kNothing},
      {"comment", R"({/*c*/"refresh_token":"abc"})", kFailed, kNothing},
      {"bad escape", R"({"refresh_token":"a\qb"})", kFailed, kNothing},
      {"unpaired surrogate reads as U+FFFD", R"({"refresh_token":"\ud800"})", kDone, kReplacement},
      {"single quotes", R"({'refresh_token':'abc'})", kFailed, kNothing},
      {"empty body", "", kFailed, kNothing},
      {"only whitespace", "  \n ", kFailed, kNothing},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    expectAnyChunking<JsonMemberBinder>("refresh_token", c.body, {c.state, c.value});
  }
}

TEST(JsonMemberBinder, StopsReadingWhenTheFirstValueEnds) {
  JsonMemberBinder b("refresh_token");
  // The second object would turn the value into x if it were read, since a later string replaces
  // an earlier one within an object.
  EXPECT_EQ(b.feed(R"({"refresh_token":"abc"}{"refresh_token":"x"})"), kDone);
  // Done is final: text that is not JSON does not turn it into a failure.
  EXPECT_EQ(b.feed(R"(not json at all)"), kDone);
  EXPECT_EQ(b.finish(), kDone);
  EXPECT_EQ(b.value(), "abc");
}

TEST(JsonMemberBinder, BindsNothingBeforeTheValueIsComplete) {
  JsonMemberBinder b("refresh_token");
  EXPECT_EQ(b.feed(R"({"refresh_token":"abc")"), Feed::More);
  // The string has ended but the object has not, and a missing brace would still make the body
  // fail.
  EXPECT_EQ(b.value(), kNothing);
  EXPECT_EQ(b.feed("}"), kDone);
  EXPECT_EQ(b.value(), "abc");
}

// The wanted member stands before the nesting, so a body refused for depth must also give up a
// string already read. nestedIn(2) puts [[]] inside the object, three levels in all.
std::string nestedIn(std::size_t arrays) {
  return R"({"refresh_token":"abc","x":)" + std::string(arrays, '[') + std::string(arrays, ']') +
         "}";
}

TEST(JsonMemberBinder, NestingBeyondTheLimitBindsNothing) {
  // The outer object is one level of its own.
  const std::string deepest = nestedIn(kMaxBodyNesting - 1);
  const std::string tooDeep = nestedIn(kMaxBodyNesting);
  const Outcome bound{kDone, "abc"};
  const Outcome failed{kFailed, kNothing};
  EXPECT_EQ(run<JsonMemberBinder>("refresh_token", {deepest}), bound);
  EXPECT_EQ(run<JsonMemberBinder>("refresh_token", bytesOf(deepest)), bound);
  EXPECT_EQ(run<JsonMemberBinder>("refresh_token", {tooDeep}), failed);
  EXPECT_EQ(run<JsonMemberBinder>("refresh_token", bytesOf(tooDeep)), failed);
}

TEST(JsonMemberBinder, BoundValueSizeIsCappedButOtherTextIsNot) {
  const std::string longest(kMaxBoundValueSize, 't');
  const auto body = [](const std::string& v) { return R"({"refresh_token":")" + v + R"("})"; };
  // The parentheses round Outcome keep the preprocessor from splitting the macro's arguments at
  // the comma inside the braces.
  EXPECT_EQ(run<JsonMemberBinder>("refresh_token", {body(longest)}), (Outcome{kDone, longest}));
  // One byte over the cap fails the body; the value is not cut to fit.
  EXPECT_EQ(run<JsonMemberBinder>("refresh_token", {body(longest + "t")}),
            (Outcome{kFailed, kNothing}));

  // Long names and values of other members are read without being held.
  const std::string big(4 * kMaxBoundValueSize, 'x');
  // The oversized member comes first, so binding abc shows that both its name and its value were
  // passed over.
  const std::string other = R"({")" + big + R"(":")" + big + R"(","refresh_token":"abc"})";
  EXPECT_EQ(run<JsonMemberBinder>("refresh_token", {other}), (Outcome{kDone, "abc"}));
}

}  // namespace
}  // namespace latchkey::http
