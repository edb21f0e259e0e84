// The two JSON readers, the token document reader and the body binder, driven
// by one table: they must agree on what is grammatical JSON, and differ only
// where their limits do (the claims' double range and nesting of 64, the
// binder's nesting of 512).
#include "http/json.hpp"

#include <gtest/gtest.h>

#include <boost/json/memory_resource.hpp>
#include <boost/json/value.hpp>

#include <new>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "http/body_limits.hpp"
#include "http/json_binder.hpp"

namespace latchkey::http {
namespace {

namespace json = boost::json;

const std::string kFffd = "\xEF\xBF\xBD";

// Whether the claims reader takes the object text.
bool claimsRead(std::string_view text) {
  // The object read is thrown away and the verdict kept. Text after the closing brace would not be
  // noticed, because objectOrNull allows it.
  json::object out;
  return JsonDocumentReader().objectOrNull(text, out);
}

// Ignores what feed and finish return, so a refused body and an accepted one without the member
// both come back as nullopt. A caller who wants to tell them apart has to put a string member
// refresh_token in the body.
std::optional<std::string> bindOnce(const std::vector<std::string_view>& chunks) {
  JsonMemberBinder b("refresh_token");
  // Feeding goes on after a failure or the end of the value, which relies on both states being
  // final.
  for (std::string_view c : chunks) b.feed(c);
  b.finish();
  return b.value();
}

// What the binder binds from the body, after checking that feeding it whole,
// byte by byte and split in two at every position all give the same.
std::optional<std::string> bodyBinds(std::string_view body) {
  const std::optional<std::string> whole = bindOnce({body});
  std::vector<std::string_view> bytes;
  for (std::size_t i = 0; i < body.size(); ++i) bytes.push_back(body.substr(i, 1));
  EXPECT_EQ(bindOnce(bytes), whole) << "byte by byte";
  // Both ends count, so an empty first chunk and an empty last chunk are tried too: a body of 10
  // bytes gives 11 splits. Each split starts a new binder on the same body, so the cost grows with
  // the square of its length.
  for (std::size_t i = 0; i <= body.size(); ++i) {
    if (bindOnce({body.substr(0, i), body.substr(i)}) != whole) {
      ADD_FAILURE() << "split at " << i;
      break;
    }
  }
  return whole;
}

// nested(2) is [[]]. Placed in a member, it lies inside one more level, so nested(63) reaches
// level 64.
std::string nested(std::size_t levels) {
  return std::string(levels, '[') + std::string(levels, ']');
}

// The flags are the expected results for the two readers. grammatical is what the binder is held
// to, its limit included: the row of 513 levels has false there although its brackets match.
struct GrammarCase {
  const char* label;
  std::string value;  // the value of an unrelated member
  bool grammatical;
  bool claimsTakeIt;  // within the claims reader's limits as well
};

TEST(JsonGrammar, BothReadersAgree) {
  // 1.7976931348623159e308 lies more than half a step above the largest double and would round to
  // infinity, so the claims reader has to refuse it. 2e-324 is less than half the smallest
  // subnormal, about 4.94e-324, and rounds to zero, which is no reason to refuse it. The binder is
  // expected to take both.
  const std::vector<GrammarCase> cases = {
      // Numbers.
      {"zero", "0", true, true},
      {"negative zero", "-0", true, true},
      {"fraction and exponent", "-1.25e-3", true, true},
      {"capital exponent with sign", "1E+2", true, true},
      {"long integer", "123456789012345678901234567890", true, true},
      {"largest double", "1.7976931348623157e308", true, true},
      {"just beyond the largest double", "1.7976931348623159e308", true, false},
      {"smallest subnormal", "4.9e-324", true, true},
      {"below the smallest subnormal", "2e-324", true, true},
      {"exponent beyond an int", "1e99999999999", true, false},
      {"negative exponent beyond an int", "1e-99999999999", true, true},
      {"zero with a huge exponent", "0e99999999999", true, true},
      {"leading zero", "01", false, false},
      {"sign alone", "-", false, false},
      {"plus sign", "+1", false, false},
      {"no fraction digits", "1.", false, false},
      {"no integer digits", ".5", false, false},
      {"no exponent digits", "1e", false, false},
      {"exponent sign alone", "1e+", false, false},
      {"hexadecimal", "0x10", false, false},
      {"Infinity", "Infinity", false, false},
      {"NaN", "NaN", false, false},
      // Literals.
      {"true", "true", true, true},
      {"false", "false", true, true},
      {"null", "null", true, true},
      {"cut literal", "tru", false, false},
      {"capitalised literal", "True", false, false},
      {"literal run on", "nulll", false, false},
      // Strings.
      {"plain string", R"("abc")", true, true},
      {"escapes", R"("\"\\\/\b\f\n\r\t\u00e9\ud83d\ude00")", true, true},
      {"lone high surrogate", R"("\ud800")", true, true},
      {"lone low surrogate", R"("\udc00")", true, true},
      {"high surrogate before a letter", R"("\ud800\u0041")", true, true},
      {"invalid UTF-8 bytes", "\"\xFF\xC0\xAF\xED\xA0\x80\"", true, true},
      {"cut UTF-8 sequence", "\"\xF0\x9F\x98\"", true, true},
      {"unknown escape", R"("a\qb")", false, false},
      {"short \\u escape", R"("\u12")", false, false},
      {"non-hex \\u escape", R"("\u12G4")", false, false},
      {"surrogate then bad escape", R"("\ud800\uZZZZ")", false, false},
      {"raw control character", "\"tab\there\"", false, false},
      {"single quotes", "'a'", false, false},
      {"unterminated string", R"("abc)", false, false},
      // Containers.
      {"empty containers", R"([{},[]])", true, true},
      {"nested", R"([1,[2,{"a":null}]])", true, true},
      {"whitespace everywhere", " [ 1 , { \"a\" : 2 } ] ", true, true},
      {"duplicate names", R"({"a":1,"a":"b"})", true, true},
      {"trailing comma in array", "[1,]", false, false},
      {"missing comma", "[1 2]", false, false},
      {"name without value", R"({"a"})", false, false},
      {"colon without value", R"({"a":})", false, false},
      {"unquoted name", "{a:1}", false, false},
      {"trailing comma in object", R"({"a":1,})", false, false},
      {"number as name", "{1:1}", false, false},
      {"mismatched brackets", "[1}", false, false},
      {"comment", "/*c*/1", false, false},
      {"unclosed array", "[1", false, false},
      // Depth, the outer object included: claims stop at 64, bodies at 512.
      {"64 levels", nested(63), true, true},
      {"65 levels", nested(64), true, false},
      {"512 levels", nested(kMaxBodyNesting - 1), true, false},
      {"513 levels", nested(kMaxBodyNesting), false, false},
  };
  for (const GrammarCase& c : cases) {
    SCOPED_TRACE(c.label);
    const std::string claims = R"({"x":)" + c.value + "}";
    EXPECT_EQ(claimsRead(claims), c.claimsTakeIt) << claims;
    // The wanted member follows the value under test, so T can be bound only if the binder got
    // through that value and the rest of the object.
    const std::string body = R"({"x":)" + c.value + R"(,"refresh_token":"T"})";
    const bool bodyTakesIt = c.grammatical;
    EXPECT_EQ(bodyBinds(body), bodyTakesIt ? std::optional<std::string>("T") : std::nullopt)
        << body;
  }
}

// A string's text as both readers decode it.
TEST(JsonGrammar, BothReadersDecodeStringsAlike) {
  // Each literal carries its own quotes and goes into the document as it stands. In the row of
  // invalid bytes the C++ literal is split before b, since b is a hex digit and would be taken
  // into \xAF. The last row gives std::string a length of 3, because without it the text would end
  // at the NUL.
  const struct {
    const char* label;
    std::string literal;
    std::string decoded;
  } cases[] = {
      {"escapes", R"("a\"b\\c\/d\b\f\n\r\t")", "a\"b\\c/d\b\f\n\r\t"},
      {"BMP and pair escapes", R"("\u00e9\u20AC\ud83d\ude00")",
       "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80"},
      {"lone surrogates", R"("\ud800x\udc00")", kFffd + "x" + kFffd},
      {"high surrogate, then a pair", R"("\ud800\ud83d\ude00")", kFffd + "\xF0\x9F\x98\x80"},
      {"high surrogate, then an escape", R"("\ud800\n")", kFffd + "\n"},
      {"high surrogate, then a letter", R"("\ud800\u0041")", kFffd + "A"},
      {"each invalid byte",
       "\"a\xFF\xC0\xAF"
       "b\"",
       "a" + kFffd + kFffd + kFffd + "b"},
      {"surrogate encoded in UTF-8", "\"\xED\xA0\x80\"", kFffd + kFffd + kFffd},
      {"sequence cut by the quote", "\"\xF0\x9F\x98\"", kFffd + kFffd + kFffd},
      {"sequence cut by a backslash", "\"\xE2\x82\\n\"", kFffd + kFffd + "\n"},
      {"valid multi-byte text", "\"\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80\"",
       "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80"},
      {"escaped NUL", R"("a\u0000b")", std::string("a\0b", 3)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    json::object claims;
    ASSERT_TRUE(JsonDocumentReader().objectOrNull(R"({"x":)" + c.literal + "}", claims));
    // Has to stop the test on failure, because get_string below requires a value of that kind.
    ASSERT_TRUE(claims.at("x").is_string());
    EXPECT_EQ(std::string_view(claims.at("x").get_string()), c.decoded);
    EXPECT_EQ(bodyBinds(R"({"refresh_token":)" + c.literal + "}"), c.decoded);
  }
}

TEST(JsonDocumentReader, NumbersAreCorrectlyRoundedDoubles) {
  // 9007199254740993 is 2^53 + 1, halfway between the doubles 2^53 and 2^53 + 2, and goes to the
  // one with the even significand, 9007199254740992. 2.2250738585072011e-308 lies just under the
  // smallest normal double, so it is subnormal. 0.9999999999999999 and 1.9999999999999998 stand
  // for the doubles next below 1 and 2.
  const struct {
    const char* text;
    double want;
  } cases[] = {
      {"0.9999999999999999", 0.9999999999999999},
      {"1.9999999999999998", 1.9999999999999998},
      {"9007199254740993", 9007199254740992.0},  // ties to even
      {"-0", -0.0},
      {"1e-99999999999", 0.0},
      {"123", 123.0},
      {"2.2250738585072011e-308", 2.2250738585072011e-308},
  };
  for (const auto& c : cases) {
    json::object claims;
    ASSERT_TRUE(JsonDocumentReader().objectOrNull(std::string(R"({"n":)") + c.text + "}", claims))
        << c.text;
    // Even 123, written without a fraction, has to be stored as a double and not as an integer
    // kind.
    ASSERT_TRUE(claims.at("n").is_double()) << c.text;
    const double got = claims.at("n").get_double();
    // Exact equality is meant: a result one step away from the nearest double must fail.
    EXPECT_EQ(got, c.want) << c.text;
    // -0.0 == 0.0 holds, so the comparison above cannot see a lost sign.
    EXPECT_EQ(std::signbit(got), std::signbit(c.want)) << c.text;
  }
}

TEST(JsonDocumentReader, ShapesOfTheDocument) {
  const struct {
    const char* text;
    bool asObject;        // object(): an object and nothing but whitespace after
    bool asObjectOrNull;  // objectOrNull(): an object or null, anything after
  } cases[] = {
      {R"({"a":1})", true, true}, {" \t\r\n{} \n", true, true}, {"{} x", false, true},
      {"{}{}", false, true},      {"null", false, true},        {"null x", false, true},
      {"nul", false, false},      {"[]", false, false},         {R"("a")", false, false},
      {"1", false, false},        {"", false, false},           {"   ", false, false},
      {"{", false, false},
  };
  for (const auto& c : cases) {
    json::object out;
    EXPECT_EQ(JsonDocumentReader().object(c.text, out), c.asObject) << c.text;
    EXPECT_EQ(JsonDocumentReader().objectOrNull(c.text, out), c.asObjectOrNull) << c.text;
  }
}

TEST(JsonDocumentReader, LastDuplicateWinsAndNullReadsEmpty) {
  json::object out;
  ASSERT_TRUE(JsonDocumentReader().objectOrNull(R"({"a":1,"b":[true,false,null],"a":"z"})", out));
  EXPECT_EQ(out.size(), 2u);
  EXPECT_EQ(out.at("a"), json::value("z"));
  EXPECT_EQ(out.at("b"), json::value(json::array{true, false, nullptr}));
  // out still holds a and b here, so an empty result shows that null clears it and does not leave
  // it as it was.
  ASSERT_TRUE(JsonDocumentReader().objectOrNull("null", out));
  EXPECT_TRUE(out.empty());
}

// Running out of memory is no verdict on the text: it propagates.
TEST(JsonDocumentReader, MemoryExhaustionPropagates) {
  // Refuses each allocation, so do_deallocate has nothing to free. Two resources are equal when
  // they are the same object.
  struct Exhausted final : json::memory_resource {
    void* do_allocate(std::size_t, std::size_t) override { throw std::bad_alloc(); }
    void do_deallocate(void*, std::size_t, std::size_t) override {}
    bool do_is_equal(const json::memory_resource& other) const noexcept override {
      return this == &other;
    }
  } exhausted;
  json::object out;
  // A storage_ptr made from a plain pointer does not own the resource, so exhausted has to outlive
  // the reader, as it does by being declared first.
  JsonDocumentReader reader{json::storage_ptr(&exhausted)};
  EXPECT_THROW(reader.objectOrNull(R"({"a":"a string too long to be stored inline"})", out),
               std::bad_alloc);
}

// Events of a reader that stops: a handler's false fails the reading at once,
// and later chunks are not read.
TEST(JsonReader, AHandlerRefusalFailsTheReading) {
  // Each comma expression counts the call and then yields the answer. stringPart alone answers
  // false, so the reading gets through the object's start and the name before it is refused at the
  // value.
  struct Refuse final : JsonEvents {
    int calls = 0;
    bool objectBegin() override { return ++calls, true; }
    bool objectEnd() override { return ++calls, true; }
    bool arrayBegin() override { return ++calls, true; }
    bool arrayEnd() override { return ++calls, true; }
    bool keyPart(std::string_view, bool) override { return ++calls, true; }
    bool stringPart(std::string_view, bool) override { return ++calls, false; }
    bool numberPart(std::string_view, bool) override { return ++calls, true; }
    bool boolean(bool) override { return ++calls, true; }
    bool null() override { return ++calls, true; }
  } events;
  JsonReader reader(events, 8);
  EXPECT_EQ(reader.feed(R"({"a":"b"})"), Feed::Failed);
  // Kept after the failure, to show below that neither the second feed nor finish sends another
  // event.
  const int calls = events.calls;
  EXPECT_EQ(reader.feed(R"({"a":"b"})"), Feed::Failed);
  EXPECT_EQ(reader.finish(), Feed::Failed);
  EXPECT_EQ(events.calls, calls);
}

// A number at the top level ends only with the text; consumed() says where
// the first value ended.
TEST(JsonReader, TopLevelNumberEndsWithTheText) {
  struct Count final : JsonEvents {
    std::string number;
    bool objectBegin() override { return true; }
    bool objectEnd() override { return true; }
    bool arrayBegin() override { return true; }
    bool arrayEnd() override { return true; }
    bool keyPart(std::string_view, bool) override { return true; }
    bool stringPart(std::string_view, bool) override { return true; }
    bool numberPart(std::string_view s, bool) override { return number.append(s), true; }
    bool boolean(bool) override { return true; }
    bool null() override { return true; }
  } events;
  JsonReader reader(events, 8);
  // More digits could follow, so the number stays open. The leading spaces do not become part of
  // it.
  EXPECT_EQ(reader.feed("  -12"), Feed::More);
  EXPECT_EQ(reader.feed(".5e"), Feed::More);
  EXPECT_EQ(reader.feed("+3"), Feed::More);
  // Until finish is called, -12.5e+3 could still grow into -12.5e+30.
  EXPECT_EQ(reader.finish(), Feed::Done);
  EXPECT_EQ(events.number, "-12.5e+3");

  // A new reader is needed since the first has finished. It shares events, so its 1 is appended to
  // number, which is no longer checked.
  JsonReader second(events, 8);
  EXPECT_EQ(second.feed("[1] tail"), Feed::Done);
  // [1] is 3 bytes; the space and tail are left out. The bracket ends the array, so Done came
  // without finish.
  EXPECT_EQ(second.consumed(), 3u);
}

}  // namespace
}  // namespace latchkey::http
