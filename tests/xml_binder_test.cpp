/*
 * Feeds XML bodies to XmlElementBinder and checks the final state together with the text bound
 * from the root's direct child named RefreshToken. Most tests are tables of bodies whose rows go
 * through expectAnyChunking, or through expectLongBodyChunkings where the bodies are long, so that
 * a result cannot depend on where the input was split. A failed body may still carry a value: an
 * element completed before a syntax error or a bad reference stays bound, while going over one of
 * the size, nesting or name bounds leaves nothing.
 */
#include "http/xml_binder.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "binder_support.hpp"
#include "http/body_limits.hpp"

namespace latchkey::http {
namespace {

using namespace bindtest;

// A value is bound when its element's end tag has been read, not when its text arrives. A body cut
// after "<r><RefreshToken>abc" therefore binds nothing, while the same body cut after the end tag
// keeps "abc", though both end as kFailed.
TEST(XmlElementBinder, BindsByChunkIndependentRules) {
  // Matching goes by depth and by the exact local name: the element must be a direct child of the
  // root, with any declared prefix. Text counts only when it lies directly in that element, so
  // "a", "b" and "c" around a nested element and a comment join to "abc" and "inner" is left out.
  // An element without text binds the empty string, which the table keeps apart from kNothing.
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
    // The checks happen inside a shared helper, so the label is what tells which row failed.
    SCOPED_TRACE(c.label);
    expectAnyChunking<XmlElementBinder>("RefreshToken", c.body, {c.state, c.value});
  }
}

TEST(XmlElementBinder, StopsAtTheEndOfTheFirstElement) {
  // The binder is driven by hand here, because the state after each single call matters and not
  // only the final outcome.
  XmlElementBinder b("RefreshToken");
  EXPECT_EQ(b.feed("<r><RefreshToken>abc</RefreshToken></r><RefreshToken>x</RefreshToken>"), kDone);
  // An end tag without a start tag would be a syntax error if it were still parsed. Getting kDone
  // again shows that input after the root's end is ignored in later chunks too, not just in the
  // chunk that held the end.
  EXPECT_EQ(b.feed("</unbalanced>"), kDone);
  EXPECT_EQ(b.finish(), kDone);
  EXPECT_EQ(b.value(), "abc");
}

// The document type declaration is skipped: nothing it declares takes effect.
TEST(XmlElementBinder, SkipsTheDocumentTypeDeclaration) {
  // The same root follows most of the declarations below, so whether "abc" is bound depends on the
  // declaration alone.
  const std::string root = "<r><RefreshToken>abc</RefreshToken></r>";
  // Declaring e does no harm by itself. A row built on this fails only where the document goes on
  // to use the entity, or breaks another rule.
  const std::string entity = "<!DOCTYPE r [<!ENTITY e \"x\">]>";
  // Finding the end of the declaration takes more than a search for "]>". In the row with many
  // declarations, a quoted default value, a comment and an instruction each contain those two
  // characters, and stopping at the first would leave the rest of the subset in front of the root;
  // the real end is the "] >" after them. Skipped declarations also mean that references to
  // declared entities fail just as undeclared ones do, while the five predefined entities and
  // numeric references still decode.
  const std::vector<Case> cases = {
      {"bare", "<!DOCTYPE r>" + root, kDone, "abc"},
      {"system identifier", "<!DOCTYPE r SYSTEM \"http://example.invalid/r.dtd\">" + root, kDone,
       "abc"},
      {"public identifier", "<!DOCTYPE r PUBLIC \"-//x//y//EN\" 'r.dtd' >" + root, kDone, "abc"},
      {"declarations skipped",
       "<!DOCTYPE r SYSTEM \"r.dtd\" [\n"
       "  <!ELEMENT r (RefreshToken)*>\n"
       "  <!ATTLIST r a CDATA \"]>\" b (x|y) 'x' c CDATA #IMPLIED>\n"
       "  <!ENTITY e \"<RefreshToken>no</RefreshToken>\">\n"
       "  <!ENTITY % p \"<!ENTITY f 'x'>\"> %p;\n"
       "  <!NOTATION n SYSTEM 'n'>\n"
       "  <!-- a comment with ]> inside --> <?pi ]> ?>\n"
       "] >" +
           root,
       kDone, "abc"},
      {"no blank before the subset", "<!DOCTYPE r[<!ENTITY e \"x\">]>" + root, kDone, "abc"},
      // Lone dashes and "->" do not end a comment, in the subset or before the declaration.
      {"a comment in the subset holding ->", "<!DOCTYPE r [<!-- a - b -> c -->]>" + root, kDone,
       "abc"},
      {"after a comment holding ->", "<!-- a - b -> c -->" + entity + root, kDone, "abc"},
      {"between comments and instructions",
       "<?xml version=\"1.0\"?>\n<!-- c -->\n<!DOCTYPE r [ ]>\n<?pi x?><!-- d -->" + root, kDone,
       "abc"},
      {"declared entity in text", entity + "<r><RefreshToken>a&e;b</RefreshToken></r>", kFailed,
       kNothing},
      {"declared entity in an attribute",
       entity + "<r><RefreshToken a=\"&e;\">abc</RefreshToken></r>", kFailed, kNothing},
      {"entity from a parameter entity",
       "<!DOCTYPE r [<!ENTITY % p \"<!ENTITY e 'x'>\"> "
       "%p;]><r><RefreshToken>&e;</RefreshToken></r>",
       kFailed, kNothing},
      {"external entity not loaded",
       "<!DOCTYPE r [<!ENTITY x SYSTEM \"file:///etc/passwd\">]>"
       "<r><RefreshToken>a&x;b</RefreshToken></r>",
       kFailed, kNothing},
      {"undeclared entity with an external subset",
       "<!DOCTYPE r SYSTEM \"r.dtd\"><r><RefreshToken>a&e;b</RefreshToken></r>", kFailed, kNothing},
      {"undeclared entity without a DOCTYPE", "<r><RefreshToken>a&e;b</RefreshToken></r>", kFailed,
       kNothing},
      {"a defaulted namespace declaration is not applied",
       "<!DOCTYPE r [<!ATTLIST r xmlns:p CDATA #FIXED \"urn:x\">]>"
       "<r><p:RefreshToken>abc</p:RefreshToken></r>",
       kFailed, kNothing},
      {"predefined entities and character references",
       entity + "<r><RefreshToken>&lt;&gt;&amp;&apos;&quot;&#65;&#x42;</RefreshToken></r>", kDone,
       "<>&'\"AB"},
      {"a predefined entity cannot be redefined",
       "<!DOCTYPE r [<!ENTITY lt \"X\">]><r><RefreshToken>&lt;</RefreshToken></r>", kDone, "<"},
      {"completed before a bad reference",
       entity + "<r><RefreshToken>abc</RefreshToken><x>&e;</x></r>", kFailed, "abc"},
      {"inside the root", "<r><!DOCTYPE r><RefreshToken>abc</RefreshToken></r>", kFailed, kNothing},
      {"after the root is not read", root + "<!DOCTYPE r [<!ENTITY e \"x\">]>", kDone, "abc"},
      {"two of them", "<!DOCTYPE r><!DOCTYPE r>" + root, kFailed, kNothing},
      {"before the XML declaration", "<!DOCTYPE r><?xml version=\"1.0\"?>" + root, kFailed,
       kNothing},
      {"in lower case", "<!doctype r>" + root, kFailed, kNothing},
      {"no name", "<!DOCTYPE >" + root, kFailed, kNothing},
      {"no blank before the name", "<!DOCTYPEr>" + root, kFailed, kNothing},
      {"invalid name", "<!DOCTYPE 1r>" + root, kFailed, kNothing},
      {"unknown keyword", "<!DOCTYPE r FOO \"x\">" + root, kFailed, kNothing},
      {"system identifier missing", "<!DOCTYPE r SYSTEM>" + root, kFailed, kNothing},
      {"no blank before the literal", "<!DOCTYPE r SYSTEM\"x\">" + root, kFailed, kNothing},
      {"public identifier without system", "<!DOCTYPE r PUBLIC \"p\">" + root, kFailed, kNothing},
      {"text in the subset", "<!DOCTYPE r [ text ]>" + root, kFailed, kNothing},
      {"junk after the subset", "<!DOCTYPE r [] x>" + root, kFailed, kNothing},
      {"subset never closed", "<!DOCTYPE r [<!ENTITY e \"x\">" + root, kFailed, kNothing},
      {"body ends inside it", "<!DOCTYPE r SYSTEM \"r.dtd", kFailed, kNothing},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    expectAnyChunking<XmlElementBinder>("RefreshToken", c.body, {c.state, c.value});
  }
}

// The declaration is found and skipped in every encoding expat detects.
TEST(XmlElementBinder, SkipsTheDocumentTypeDeclarationInEveryEncoding) {
  const std::string declared = "<!DOCTYPE r [<!ENTITY e \"x\"><!ATTLIST r a CDATA 'v'>]>";
  // This body never uses what it declares, so it must bind "abc" once the declaration has been
  // skipped. By itself it would not show that the declaration was without effect.
  const std::string clean = declared + "<r><RefreshToken>abc</RefreshToken></r>";
  // This one shows it: if e were in effect the value would be "ax", so kFailed with nothing bound
  // means that the declaration was dropped in that encoding.
  const std::string referring = declared + "<r><RefreshToken>a&e;</RefreshToken></r>";
  // The two flags of utf16 are big-endian and then byte order mark, as the labels show. The row
  // cut to 9 bytes keeps the 2-byte mark, three whole characters and half of the fourth, so the
  // input ends in the middle of a code unit.
  const std::vector<Case> cases = {
      {"UTF-8 with a mark", "\xEF\xBB\xBF" + clean, kDone, "abc"},
      {"UTF-8 with a mark, entity used", "\xEF\xBB\xBF" + referring, kFailed, kNothing},
      {"Latin-1 declared", "<?xml version='1.0' encoding='ISO-8859-1'?>" + referring, kFailed,
       kNothing},
      {"UTF-16BE with a mark", utf16(clean, true, true), kDone, "abc"},
      {"UTF-16LE with a mark", utf16(clean, false, true), kDone, "abc"},
      {"UTF-16BE without a mark", utf16(clean, true, false), kDone, "abc"},
      {"UTF-16LE without a mark", utf16(clean, false, false), kDone, "abc"},
      {"UTF-16BE, entity used", utf16(referring, true, true), kFailed, kNothing},
      {"UTF-16LE, entity used", utf16(referring, false, false), kFailed, kNothing},
      {"UTF-16LE, body ends mid-character", utf16(clean, false, true).substr(0, 9), kFailed,
       kNothing},
      {"a mark cut short", "\xEF\xBB<r/>", kFailed, kNothing},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    expectAnyChunking<XmlElementBinder>("RefreshToken", c.body, {c.state, c.value});
  }
}

// Because the declaration is skipped, the reference to l9 fails as an undeclared entity and no
// expansion starts.
TEST(XmlElementBinder, RefusesEntityExpansionBombs) {
  std::string body = "<!DOCTYPE r [<!ENTITY l0 \"lollollollollollollollollollol\">";
  // Level i is ten references to level i - 1: l1 is "&l0;" ten times, l2 is "&l1;" ten times, and
  // so on. Expanded in full, l9 would be 10^9 copies of the text of l0.
  for (int i = 1; i <= 9; ++i) {
    body += "<!ENTITY l" + std::to_string(i) + " \"";
    for (int j = 0; j < 10; ++j) body += "&l" + std::to_string(i - 1) + ";";
    body += "\">";
  }
  // The field is complete before the reference is reached, which is why the failed outcome still
  // carries "abc".
  body += "]><r><RefreshToken>abc</RefreshToken><x>&l9;</x></r>";
  EXPECT_EQ(run<XmlElementBinder>("RefreshToken", {body}), (Outcome{kFailed, "abc"}));
}

TEST(XmlElementBinder, BoundTextSizeIsCapped) {
  // The largest value that may still be bound; one more byte goes over the cap.
  const std::string longest(kMaxBoundValueSize, 't');
  // A short complete match comes before the long one. At the cap the long value replaces "first"
  // as the last match; one byte over it, "first" must not survive as the answer either.
  const auto body = [](const std::string& v) {
    return "<r><RefreshToken>first</RefreshToken><RefreshToken>" + v + "</RefreshToken></r>";
  };
  EXPECT_EQ(run<XmlElementBinder>("RefreshToken", {body(longest)}), (Outcome{kDone, longest}));
  // An over-long element makes the body unreadable: nothing at all is bound.
  EXPECT_EQ(run<XmlElementBinder>("RefreshToken", {body(longest + "t")}),
            (Outcome{kFailed, kNothing}));
}

// Chunkings for bodies too long to split at every position: whole, one byte
// at a time, in small and large chunks, and cut in two around the places
// where the binder hands expat its pieces.
void expectLongBodyChunkings(std::string_view body, const Outcome& want) {
  // Cuts the body into views of `size` bytes that point into it, so the body has to outlive the
  // run. The last view may be shorter because substr stops at the end, and a size beyond the
  // body's gives a single chunk. The size must not be zero, or the loop would not advance.
  const auto chunked = [&](std::size_t size) {
    std::vector<std::string_view> chunks;
    for (std::size_t i = 0; i < body.size(); i += size) chunks.push_back(body.substr(i, size));
    return chunks;
  };
  // Chunks of 7 bytes drift against any power-of-two boundary, as 4096 leaves a remainder of 1
  // when divided by 7, so the cuts fall at changing offsets.
  for (std::size_t size :
       {body.size() + 1, std::size_t{1}, std::size_t{7}, std::size_t{4096}, std::size_t{100'000}})
    EXPECT_EQ(run<XmlElementBinder>("RefreshToken", chunked(size)), want) << "chunks of " << size;
  // The first two cuts lie one byte to either side of 128 KiB, and the last leaves a single byte
  // for the second chunk.
  for (std::size_t cut : {std::size_t{128 * 1024 - 1}, std::size_t{128 * 1024 + 1}, body.size() / 3,
                          body.size() - 1}) {
    // A body shorter than the cut is passed whole, followed by an empty chunk. Without the clamp,
    // substr would throw for a position past the end.
    cut = std::min(cut, body.size());
    EXPECT_EQ(run<XmlElementBinder>("RefreshToken", {body.substr(0, cut), body.substr(cut)}), want)
        << "cut at " << cut;
  }
}

TEST(XmlElementBinder, BodiesBeyondTheBoundsBindNothing) {
  // Where this completed match comes before the excess, kNothing shows that going over a bound
  // takes back a value that a plain syntax error would have left in place.
  const std::string first = "<r><RefreshToken>abc</RefreshToken>";
  const auto repeat = [](std::string_view s, std::size_t n) {
    std::string out;
    for (std::size_t i = 0; i < n; ++i) out += s;
    return out;
  };
  // The root is a level too, so the depth reached is levels + 1, and kMaxBodyNesting - 1 inner
  // elements land exactly on the bound.
  const auto nested = [&](std::size_t levels) {
    return first + repeat("<a>", levels) + repeat("</a>", levels) + "</r>";
  };
  // A start tag, comment, instruction or end tag of exactly `size` bytes.
  const auto tag = [](std::size_t size) { return "<x a='" + std::string(size - 9, 'v') + "'/>"; };
  // The delimiters take 4 + 3 = 7 of the bytes. As with the other builders, a size smaller than
  // the fixed part would wrap around, since the subtraction is unsigned.
  const auto comment = [](std::size_t size) { return "<!--" + std::string(size - 7, 'c') + "-->"; };
  // "<?pi " and "?>" take 5 + 2 = 7 bytes.
  const auto instruction = [](std::size_t size) {
    return "<?pi " + std::string(size - 7, 'p') + "?>";
  };
  // Only the end tag is measured: "</a" and ">" take 4 bytes and blanks, which XML allows before
  // the ">", fill the rest. The "<a>" in front is there to be closed.
  const auto endTag = [](std::size_t size) { return "<a></a" + std::string(size - 4, ' ') + ">"; };
  // Names are counted by occurrence, not by distinct spelling. The root and RefreshToken are two
  // already, so n = kMaxXmlNames - 2 repeats of "a" reach the bound exactly.
  const auto children = [&](std::size_t n) { return first + repeat("<a/>", n) + "</r>"; };
  // Each name gets its own number, as a repeated attribute in one tag is a syntax error and would
  // hide the bound under test. With r, RefreshToken and x counted first, kMaxXmlNames - 3
  // attributes still fit.
  const auto attributes = [](std::size_t n) {
    std::string out;
    for (std::size_t i = 0; i < n; ++i) out += " a" + std::to_string(i) + "=''";
    return out;
  };
  // Four such names come to 1000 KiB and five to 1250 KiB, so the two cases bracket the bound on
  // name bytes instead of meeting it exactly. Each tag alone has to stay within kMaxXmlMarkupSize,
  // or the four could not bind.
  const std::string longName(250 * 1024, 'n');
  const auto longNames = [&](std::size_t n) {
    return first + repeat("<" + longName + "/>", n) + "</r>";
  };
  const std::size_t markup = kMaxXmlMarkupSize;
  // In the row that ends inside a tag, the cut comes 50 bytes past the bound with the tag still
  // open, so the size has to be noticed before any ">" arrives; had the body merely ended early,
  // "abc" would have stayed. The long text row puts 1 MiB between tags to show that text is not
  // measured as markup. Each element in the namespace row uses up two names, its own and its
  // declaration, so half of kMaxXmlNames of them goes over once the root and the field are added.
  const std::vector<Case> cases = {
      {"nesting at the bound", nested(kMaxBodyNesting - 1), kDone, "abc"},
      {"nesting beyond it", nested(kMaxBodyNesting), kFailed, kNothing},
      {"tag at the bound", first + tag(markup) + "</r>", kDone, "abc"},
      {"tag beyond it", first + tag(markup + 1) + "</r>", kFailed, kNothing},
      {"comment at the bound", first + comment(markup) + "</r>", kDone, "abc"},
      {"comment beyond it", first + comment(markup + 1) + "</r>", kFailed, kNothing},
      {"instruction at the bound", first + instruction(markup) + "</r>", kDone, "abc"},
      {"instruction beyond it", first + instruction(markup + 1) + "</r>", kFailed, kNothing},
      {"end tag beyond it", first + endTag(markup + 1) + "</r>", kFailed, kNothing},
      {"comment before the root beyond it", comment(markup + 1) + first + "</r>", kFailed,
       kNothing},
      {"body ends in a tag beyond it", first + tag(markup + 100).substr(0, markup + 50), kFailed,
       kNothing},
      {"long text is no markup",
       "<r><x>" + std::string(1024 * 1024, 't') + "</x>" + first.substr(3) + "</r>", kDone, "abc"},
      {"names at the bound", children(kMaxXmlNames - 2), kDone, "abc"},
      {"names beyond it", children(kMaxXmlNames - 1), kFailed, kNothing},
      {"attribute names count", first + "<x" + attributes(kMaxXmlNames - 3) + "/></r>", kDone,
       "abc"},
      {"attribute names beyond it", first + "<x" + attributes(kMaxXmlNames - 2) + "/></r>", kFailed,
       kNothing},
      {"namespace declarations count",
       first + repeat("<a xmlns:p='u'/>", kMaxXmlNames / 2) + "</r>", kFailed, kNothing},
      {"name bytes at the bound", longNames(4), kDone, "abc"},
      {"name bytes beyond it", longNames(5), kFailed, kNothing},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    expectLongBodyChunkings(c.body, {c.state, c.value});
  }
}

TEST(XmlElementBinder, LongTokensFedInSmallChunksStillBind) {
  // The attribute value alone spans more than 29,000 chunks of 7 bytes and the comment more than
  // 7,000, so unfinished tokens have to be carried across that many feeds before the field is
  // seen.
  const std::string body = "<r a=\"" + std::string(200 * 1024, 'x') + "\"><!--" +
                           std::string(50 * 1024, 'c') + "--><RefreshToken>abc</RefreshToken></r>";
  std::vector<std::string_view> chunks;
  // The substring is taken from a view because body.substr would return a temporary string and
  // leave the stored view dangling.
  for (std::size_t i = 0; i < body.size(); i += 7)
    chunks.push_back(std::string_view(body).substr(i, 7));
  EXPECT_EQ(run<XmlElementBinder>("RefreshToken", chunks), (Outcome{kDone, "abc"}));
}

}  // namespace
}  // namespace latchkey::http
