/*
 * Runs small XML documents through PrologFilter and compares both the bytes that come out and the
 * state the filter ends in. A helper plays the caller: it scans chunks until the filter passes or
 * fails, and after passing copies the rest straight through. Each table row goes through that
 * helper twice with a fresh filter, once as a single chunk and once as one-byte chunks, so a
 * result that depends on where the input was split shows up as a mismatch.
 */
#include "http/xml_prolog.hpp"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "binder_support.hpp"

namespace latchkey::http {
namespace {

using namespace bindtest;

// InProlog is what remains when the filter is neither passing nor failed: the input ran out before
// it could decide.
enum class Verdict { Passing, Failed, InProlog };

struct Filtered {
  Verdict verdict;
  std::string out;  // what expat would read: the filtered prolog, then the rest
  bool operator==(const Filtered&) const = default;
};

// Lets gtest print a mismatch as a verdict and text instead of raw object bytes.
std::ostream& operator<<(std::ostream& os, const Filtered& f) {
  const char* v = f.verdict == Verdict::Passing  ? "passing"
                  : f.verdict == Verdict::Failed ? "failed"
                                                 : "in the prolog";
  return os << v << ", \"" << f.out << '"';
}

Filtered filter(const std::vector<std::string_view>& chunks) {
  PrologFilter prolog;
  std::string out;
  for (std::string_view chunk : chunks) {
    // A failed filter gets no more input, which matters when bytes are still left after the one
    // that failed.
    if (prolog.failed()) break;
    // scan writes what it keeps to out and returns how many bytes to drop from the front of the
    // chunk.
    if (!prolog.passing()) chunk.remove_prefix(prolog.scan(chunk, out));
    // Tested again rather than in an else, because scan may start passing partway through a chunk.
    // Fed whole, the document has no later chunk, so its unscanned tail would be lost here.
    if (prolog.passing()) out.append(chunk);
  }
  const Verdict v = prolog.passing()  ? Verdict::Passing
                    : prolog.failed() ? Verdict::Failed
                                      : Verdict::InProlog;
  // Output written before a failure is discarded, so a Failed row compares on its verdict alone.
  return {v, v == Verdict::Failed ? std::string() : out};
}

struct PrologCase {
  const char* label;
  // A std::string rather than a C string, since the UTF-16 rows contain zero bytes that would cut
  // it short.
  std::string in;
  Verdict verdict;
  std::string out;  // empty when Failed
};

// What the filter hands expat, fed whole and one byte at a time: the
// declaration cut to its name, the rest of the prolog and everything from the
// first element on as it came.
TEST(PrologFilter, CutsTheDocumentTypeDeclarationToItsName) {
  constexpr auto kPass = Verdict::Passing;
  constexpr auto kFail = Verdict::Failed;
  constexpr auto kProlog = Verdict::InProlog;
  // Has a '>' inside the brackets after each inner declaration, so stopping at the first one would
  // leak the rest of the subset.
  const std::string subset = "<!DOCTYPE r [<!ENTITY e \"x\"><!ATTLIST r a CDATA 'v'>]>";
  // Blanks before the name stay and those after it go. The InProlog rows pin what is held back:
  // "<!DOC" yields nothing, while an unfinished comment comes out as far as it got. The last row
  // cuts UTF-16 to three bytes, so the two-byte mark comes out and the lone half of '<' does not.
  const std::vector<PrologCase> cases = {
      {"no prolog", "<r/>", kPass, "<r/>"},
      {"blanks, declaration, comment, instruction",
       " <?xml version=\"1.0\"?>\n<!-- a - b -> c --><?pi ?>\n<r/>", kPass,
       " <?xml version=\"1.0\"?>\n<!-- a - b -> c --><?pi ?>\n<r/>"},
      {"bare declaration", "<!DOCTYPE r><r/>", kPass, "<!DOCTYPE r><r/>"},
      {"blanks around the name", "<!DOCTYPE \t r  ><r/>", kPass, "<!DOCTYPE \t r><r/>"},
      {"system identifier", "<!DOCTYPE r SYSTEM \"r.dtd\"><r/>", kPass, "<!DOCTYPE r><r/>"},
      {"public identifier", "<!DOCTYPE r PUBLIC \"-//x//EN\" 'r.dtd' ><r/>", kPass,
       "<!DOCTYPE r><r/>"},
      {"internal subset", subset + "<r/>", kPass, "<!DOCTYPE r><r/>"},
      {"identifier and subset", "<!DOCTYPE r SYSTEM 'r.dtd' [<!ELEMENT r ANY>] ><r/>", kPass,
       "<!DOCTYPE r><r/>"},
      {"subset items holding ]>",
       "<!DOCTYPE r [<!ATTLIST r a CDATA \"]>\"><!-- ]> - -> --><?pi ]> ?> %p; ]><r/>", kPass,
       "<!DOCTYPE r><r/>"},
      {"after the root is passed on", "<r/><!DOCTYPE r [<!ENTITY e 'x'>]>", kPass,
       "<r/><!DOCTYPE r [<!ENTITY e 'x'>]>"},
      {"other markup ends the prolog", "<![CDATA[x]]>", kPass, "<![CDATA[x]]>"},
      {"text ends the prolog", "x<r/>", kPass, "x<r/>"},
      {"in lower case is passed on", "<!doctype r>", kPass, "<!doctype r>"},
      {"UTF-8 mark", "\xEF\xBB\xBF" + subset + "<r/>", kPass, "\xEF\xBB\xBF<!DOCTYPE r><r/>"},
      {"UTF-16BE with a mark", utf16(subset + "<r/>", true, true), kPass,
       utf16("<!DOCTYPE r><r/>", true, true)},
      {"UTF-16LE without a mark", utf16(subset + "<r/>", false, false), kPass,
       utf16("<!DOCTYPE r><r/>", false, false)},
      {"two declarations", "<!DOCTYPE r><!DOCTYPE r>", kFail, ""},
      {"no name", "<!DOCTYPE >", kFail, ""},
      {"no blank before the name", "<!DOCTYPEr>", kFail, ""},
      {"unknown keyword", "<!DOCTYPE r FOO \"x\">", kFail, ""},
      {"two identifiers", "<!DOCTYPE r SYSTEM 'a' SYSTEM 'b'>", kFail, ""},
      {"no blank before the literal", "<!DOCTYPE r SYSTEM\"x\">", kFail, ""},
      {"public identifier alone", "<!DOCTYPE r PUBLIC \"p\">", kFail, ""},
      {"text in the subset", "<!DOCTYPE r [ text ]>", kFail, ""},
      {"junk after the subset", "<!DOCTYPE r [] x>", kFail, ""},
      {"empty parameter entity reference", "<!DOCTYPE r [%;]>", kFail, ""},
      {"ends in the subset", "<!DOCTYPE r [<!ENTITY e \"x\">", kProlog, "<!DOCTYPE r"},
      {"ends in a comment", "<!-- c -", kProlog, "<!-- c -"},
      {"ends in a held keyword", "<!DOC", kProlog, ""},
      {"ends mid-character", utf16("<r/>", false, true).substr(0, 3), kProlog, "\xFF\xFE"},
  };
  for (const PrologCase& c : cases) {
    SCOPED_TRACE(c.label);
    const Filtered want{c.verdict, c.out};
    EXPECT_EQ(filter({c.in}), want) << "fed whole";
    std::vector<std::string_view> bytes;
    // Slices a view of c.in, because substr on the string itself would return a temporary and
    // leave the stored views dangling.
    for (std::size_t i = 0; i < c.in.size(); ++i)
      bytes.push_back(std::string_view(c.in).substr(i, 1));
    EXPECT_EQ(filter(bytes), want) << "fed byte by byte";
  }
}

}  // namespace
}  // namespace latchkey::http
