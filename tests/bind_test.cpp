/*
 * Feeds request bodies to JsonMemberBinder and XmlElementBinder and checks which value, if any,
 * each takes for a named field. A binder is built with the name, given the body through feed in
 * chunks, closed with finish, then asked for its state and value; run performs that sequence and
 * packs the result into an Outcome. The large tables pass through expectAnyChunking, which repeats
 * each case over many ways of cutting the body. The smaller tests call the binders directly to
 * look at what holds between two feeds, at the size and depth limits, and after a move.
 */
#include "http/bind.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

namespace latchkey::http {

// Lets failed comparisons show the state by name. It stands outside the unnamed namespace, beside
// the code under test, and the printer for Outcome relies on it.
std::ostream& operator<<(std::ostream& os, BindState s) {
  switch (s) {
    case BindState::More:
      return os << "More";
    case BindState::Done:
      return os << "Done";
    case BindState::Failed:
      return os << "Failed";
  }
  // Reached for a value outside the three named states, so that the function returns a stream on
  // every path.
  return os << "?";
}

namespace {

constexpr BindState kDone = BindState::Done;
constexpr BindState kFailed = BindState::Failed;
// The expected value when no field was bound. It differs from an optional holding "", which means
// the field was present and empty; the tables test both.
const std::optional<std::string> kNothing;

struct Outcome {
  BindState state;
  std::optional<std::string> value;
  // The defaulted comparison also supplies the != that expectAnyChunking uses. An empty optional
  // is unequal to one holding "", so "unbound" and "bound to nothing" cannot be confused.
  bool operator==(const Outcome&) const = default;
};

// The quotes keep an empty bound value apart from an absent one: Done with "" prints as Done, ""
// and Done with no value prints as Done, unbound.
std::ostream& operator<<(std::ostream& os, const Outcome& o) {
  os << o.state << ", ";
  return o.value ? os << '"' << *o.value << '"' : os << "unbound";
}

// One table row. The body is an owning string because some rows are joined at run time from
// constants such as kLongS, and the chunks made from it are views that need it to stay alive.
struct Case {
  const char* label;
  std::string body;
  BindState state;
  std::optional<std::string> value;
};

// Runs one body through a fresh binder, so nothing carries over between chunkings. The states
// returned by feed are ignored and feeding goes on after Done or Failed, which means each run also
// checks that later chunks leave a settled outcome alone. The chunks are views: their text must
// outlive the call.
template <class Binder>
Outcome run(std::string_view name, const std::vector<std::string_view>& chunks) {
  Binder b(name);
  for (std::string_view c : chunks) b.feed(c);
  b.finish();
  return {b.state(), b.value()};
}

// Cuts the body into one-byte views, so "abc" gives three chunks and multi-byte characters and
// escapes are split inside. An empty body gives no chunks at all, and run then goes straight to
// finish.
std::vector<std::string_view> bytesOf(std::string_view body) {
  std::vector<std::string_view> out;
  for (std::size_t i = 0; i < body.size(); ++i) out.push_back(body.substr(i, 1));
  return out;
}

// The outcome must not depend on how the body is cut into chunks: checks it
// fed whole, one byte at a time, and split in two at every position.
template <class Binder>
void expectAnyChunking(std::string_view name, std::string_view body, const Outcome& want) {
  EXPECT_EQ(run<Binder>(name, {body}), want) << "fed whole";
  EXPECT_EQ(run<Binder>(name, bytesOf(body)), want) << "fed byte by byte";
  // The bound is inclusive so that the first and the last split each have one empty chunk. A body
  // of 3 bytes is cut as 0+3, 1+2, 2+1 and 3+0.
  for (std::size_t i = 0; i <= body.size(); ++i) {
    const Outcome got = run<Binder>(name, {body.substr(0, i), body.substr(i)});
    if (got != want) {
      ADD_FAILURE() << "split at " << i << ": got " << got << ", want " << want;
      // One bad split is enough to report; a long body could otherwise repeat the same failure at
      // hundreds of positions.
      break;
    }
  }
}

// ---------------------------------------------------------------- JSON

const std::string kLongS = "\xC5\xBF";            // U+017F LATIN SMALL LETTER LONG S
const std::string kKelvin = "\xE2\x84\xAA";       // U+212A KELVIN SIGN
const std::string kReplacement = "\xEF\xBF\xBD";  // U+FFFD

// The rows fix these rules: names match after case folding, only string members directly in the
// outer object bind, and a later string replaces an earlier one while null, numbers, bools and
// containers leave it alone. A complete value that is not an object ends as Done with nothing
// bound. In each Failed row the value is unbound, even if the member was read before the error.
TEST(JsonMemberBinder, BindsByChunkIndependentRules) {
  // In the ordinary literals a \x escape takes in every hex digit after it, so the character that
  // follows must not be one: "\xC5h" works because h is no hex digit. In the row for invalid UTF-8
  // in a value, FF, E2 and 84 each become one U+FFFD, three between "a" and "z".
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
    // The checks fail inside a shared helper, so the label is what tells which row was running.
    SCOPED_TRACE(c.label);
    expectAnyChunking<JsonMemberBinder>("refresh_token", c.body, {c.state, c.value});
  }
}

// The first feed holds a second object behind the first, and the second feed is not JSON. Both
// must leave Done and "abc" as they were, within the same chunk and across chunks.
TEST(JsonMemberBinder, StopsReadingWhenTheFirstValueEnds) {
  JsonMemberBinder b("refresh_token");
  EXPECT_EQ(b.feed(R"({"refresh_token":"abc"}{"refresh_token":"x"})"), kDone);
  EXPECT_EQ(b.feed(R"(not json at all)"), kDone);
  EXPECT_EQ(b.finish(), kDone);
  EXPECT_EQ(b.value(), "abc");
}

// The string itself is finished after the first feed, but the object is still open, so the value
// is withheld until the closing brace arrives.
TEST(JsonMemberBinder, BindsNothingBeforeTheValueIsComplete) {
  JsonMemberBinder b("refresh_token");
  EXPECT_EQ(b.feed(R"({"refresh_token":"abc")"), BindState::More);
  EXPECT_EQ(b.value(), kNothing);
  EXPECT_EQ(b.feed("}"), kDone);
  EXPECT_EQ(b.value(), "abc");
}

// Builds an object with the token first and a run of nested arrays after it: nestedIn(2) gives
// {"refresh_token":"abc","x":[[]]}, which is three levels deep with the object.
std::string nestedIn(std::size_t arrays) {
  return R"({"refresh_token":"abc","x":)" + std::string(arrays, '[') + std::string(arrays, ']') +
         "}";
}

TEST(JsonMemberBinder, NestingBeyondTheLimitBindsNothing) {
  // The outer object is one level of its own.
  const std::string deepest = nestedIn(kMaxBindDepth - 1);
  // One level over the limit: kMaxBindDepth arrays plus the object. The token comes before the
  // nesting, so the failure also has to discard a string that was already read.
  const std::string tooDeep = nestedIn(kMaxBindDepth);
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
  // The body is a temporary and run receives a view of it. That works because the temporary lives
  // until the end of the full expression, after the comparison.
  EXPECT_EQ(run<JsonMemberBinder>("refresh_token", {body(longest)}), (Outcome{kDone, longest}));
  EXPECT_EQ(run<JsonMemberBinder>("refresh_token", {body(longest + "t")}),
            (Outcome{kFailed, kNothing}));

  // Long names and values of other members are read without being held.
  const std::string big(4 * kMaxBoundValueSize, 'x');
  const std::string other = R"({")" + big + R"(":")" + big + R"(","refresh_token":"abc"})";
  EXPECT_EQ(run<JsonMemberBinder>("refresh_token", {other}), (Outcome{kDone, "abc"}));
}

// The move falls in the middle of the string, so b has to take over the parse position as well as
// the "ab" collected so far for the result to be "abc".
TEST(JsonMemberBinder, SurvivesAMoveMidBody) {
  JsonMemberBinder a("refresh_token");
  a.feed(R"({"refresh_token":"ab)");
  JsonMemberBinder b(std::move(a));
  EXPECT_EQ(b.feed(R"(c"})"), kDone);
  EXPECT_EQ(b.value(), "abc");
}

// ---------------------------------------------------------------- XML

TEST(XmlElementBinder, BindsByChunkIndependentRules) {
  // An element binds when it is a direct child of the root and its local name matches exactly,
  // case included. Its own text is joined around nested elements and comments, so a, b and c give
  // "abc" without "inner" or "y". Unlike the JSON rows, a syntax error keeps the value of an
  // element that had already closed; one still open when the error comes binds nothing.
  const std::vector<Case> cases = {
      {"child element", "<r><RefreshToken>abc</RefreshToken></r>", kDone, "abc"},
      {"any root name", "<tokenReqBody><RefreshToken>abc</RefreshToken></tokenReqBody>", kDone,
       "abc"},
      {"prefixed namespace", R"(<r xmlns:a="urn:x"><a:RefreshToken>abc</a:RefreshToken></r>)",
       kDone, "abc"},
      {"default namespace", R"(<r xmlns="urn:x"><RefreshToken>abc</RefreshToken></r>)", kDone,
       "abc"},
      {"attributes on the child", R"(<r><RefreshToken a="1">abc</RefreshToken></r>)", kDone, "abc"},
      {"CDATA kept unchanged", "<r><RefreshToken>a<![CDATA[ <b>&amp; ]]>c</RefreshToken></r>",
       kDone, "a <b>&amp; c"},
      {"entities decoded", "<r><RefreshToken>&lt;&amp;&#65;&#x42;</RefreshToken></r>", kDone,
       "<&AB"},
      {"nested text excluded",
       "<r><RefreshToken>a<x>inner<RefreshToken>y</RefreshToken></x>b<!--c-->c</RefreshToken></r>",
       kDone, "abc"},
      {"whitespace untrimmed", "<r><RefreshToken>  abc \n\t</RefreshToken></r>", kDone,
       "  abc \n\t"},
      {"empty element binds empty", "<r><RefreshToken/></r>", kDone, ""},
      {"last wins", "<r><RefreshToken>a</RefreshToken><x/><RefreshToken>b</RefreshToken></r>",
       kDone, "b"},
      {"last wins even when empty",
       "<r><RefreshToken>a</RefreshToken><RefreshToken></RefreshToken></r>", kDone, ""},
      {"other names skipped",
       "<r><refresh_token>a</refresh_token><refreshtoken>b</refreshtoken>"
       "<REFRESHTOKEN>c</REFRESHTOKEN><RefreshTokens>d</RefreshTokens></r>",
       kDone, kNothing},
      {"grandchild not bound", "<r><x><RefreshToken>abc</RefreshToken></x></r>", kDone, kNothing},
      {"text of root not bound", "<r>abc</r>", kDone, kNothing},
      {"root named like the field", "<RefreshToken>abc</RefreshToken>", kDone, kNothing},
      {"child of a root named like the field",
       "<RefreshToken><RefreshToken>abc</RefreshToken></RefreshToken>", kDone, "abc"},
      {"prolog skipped",
       "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<!-- note -->\n<?app data?>\n"
       "<r><RefreshToken>abc</RefreshToken></r>",
       kDone, "abc"},
      {"bytes after the root ignored",
       "<r><RefreshToken>abc</RefreshToken></r><RefreshToken>x</RefreshToken> junk <<<", kDone,
       "abc"},
      {"syntax error after a match keeps it", "<r><RefreshToken>abc</RefreshToken><oops></r>",
       kFailed, "abc"},
      {"syntax error inside a match", "<r><RefreshToken>abc</Wrong></r>", kFailed, kNothing},
      {"body ends inside a match", "<r><RefreshToken>abc", kFailed, kNothing},
      {"body ends after a match", "<r><RefreshToken>abc</RefreshToken>", kFailed, "abc"},
      {"undeclared prefix is an error", "<r><a:RefreshToken>abc</a:RefreshToken></r>", kFailed,
       kNothing},
      {"not XML", R"({"RefreshToken":"abc"})", kFailed, kNothing},
      {"empty body", "", kFailed, kNothing},
      {"only a prolog", "<?xml version=\"1.0\"?><!-- c -->", kFailed, kNothing},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    expectAnyChunking<XmlElementBinder>("RefreshToken", c.body, {c.state, c.value});
  }
}

// A second root element and a stray closing tag would both be errors in XML. They must go
// unnoticed because the state is settled once the root closes, whether they come in the same chunk
// or in a later one.
TEST(XmlElementBinder, StopsAtTheEndOfTheFirstElement) {
  XmlElementBinder b("RefreshToken");
  EXPECT_EQ(b.feed("<r><RefreshToken>abc</RefreshToken></r><RefreshToken>x</RefreshToken>"), kDone);
  EXPECT_EQ(b.feed("</unbalanced>"), kDone);
  EXPECT_EQ(b.finish(), kDone);
  EXPECT_EQ(b.value(), "abc");
}

TEST(XmlElementBinder, DoesNotLoadExternalEntities) {
  const std::string body =
      "<!DOCTYPE r [<!ENTITY x SYSTEM \"file:///etc/passwd\">]>"
      "<r><RefreshToken>a&x;b</RefreshToken></r>";
  // The reference is skipped: nothing is read from the file.
  EXPECT_EQ(run<XmlElementBinder>("RefreshToken", {body}), (Outcome{kDone, "ab"}));
}

TEST(XmlElementBinder, RefusesEntityExpansionBombs) {
  // Each level refers ten times to the one below, so l1 stands for 10 copies of l0, l2 for 100 and
  // l9 for 10^9, all from a short body.
  std::string body = "<!DOCTYPE r [<!ENTITY l0 \"lollollollollollollollollollol\">";
  for (int i = 1; i <= 9; ++i) {
    body += "<!ENTITY l" + std::to_string(i) + " \"";
    for (int j = 0; j < 10; ++j) body += "&l" + std::to_string(i - 1) + ";";
    body += "\">";
  }
  // The token's element closes before &l9; is reached, so its value survives the failure, as with
  // a syntax error after a match.
  body += "]><r><RefreshToken>abc</RefreshToken><x>&l9;</x></r>";
  EXPECT_EQ(run<XmlElementBinder>("RefreshToken", {body}), (Outcome{kFailed, "abc"}));
}

TEST(XmlElementBinder, BoundTextSizeIsCapped) {
  const std::string longest(kMaxBoundValueSize, 't');
  // The leading element binds "first" before the long one is read. With one byte too many the
  // expected value is unbound, not "first", which sets this failure apart from a syntax error.
  const auto body = [](const std::string& v) {
    return "<r><RefreshToken>first</RefreshToken><RefreshToken>" + v + "</RefreshToken></r>";
  };
  EXPECT_EQ(run<XmlElementBinder>("RefreshToken", {body(longest)}), (Outcome{kDone, longest}));
  // An over-long element makes the body unreadable: nothing at all is bound.
  EXPECT_EQ(run<XmlElementBinder>("RefreshToken", {body(longest + "t")}),
            (Outcome{kFailed, kNothing}));
}

TEST(XmlElementBinder, LongTokensFedInSmallChunksStillBind) {
  // Puts a 200 KiB attribute and a 50 KiB comment ahead of the token, so a single piece of markup
  // stretches over thousands of chunks before it is complete.
  const std::string body = "<r a=\"" + std::string(200 * 1024, 'x') + "\"><!--" +
                           std::string(50 * 1024, 'c') + "--><RefreshToken>abc</RefreshToken></r>";
  std::vector<std::string_view> chunks;
  // The string is turned into a view before substr, since substr on the string itself would return
  // a temporary and leave the stored view dangling. The last chunk may be shorter than 7 bytes
  // because substr stops at the end.
  for (std::size_t i = 0; i < body.size(); i += 7)
    chunks.push_back(std::string_view(body).substr(i, 7));
  EXPECT_EQ(run<XmlElementBinder>("RefreshToken", chunks), (Outcome{kDone, "abc"}));
}

// The move happens while two elements are open and "ab" has been collected. The closing tags
// arrive afterwards, so b must know both open elements and still hold the partial text.
TEST(XmlElementBinder, SurvivesAMoveMidBody) {
  XmlElementBinder a("RefreshToken");
  a.feed("<r><RefreshToken>ab");
  XmlElementBinder b(std::move(a));
  EXPECT_EQ(b.feed("c</RefreshToken></r>"), kDone);
  EXPECT_EQ(b.value(), "abc");
}

}  // namespace
}  // namespace latchkey::http
