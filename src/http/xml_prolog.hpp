// The XML prolog filter: what the XML body binder passes to expat ahead of the
// first element, with the document type declaration cut down to its name.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace latchkey::http {

// Passes an XML document's prolog on to expat with its document type
// declaration cut down to `<!DOCTYPE name>`: the external identifier and the
// internal subset are dropped unread. Expat thus never learns of an entity or
// attribute-list declaration, so a reference to any entity but the five
// predefined ones is a syntax error, and no declaration costs more than the
// scan that skips it. Everything from the first element on is passed through
// unchanged.
//
// The scan reads characters in the encoding that expat detects from the first
// bytes (UTF-16 in either byte order, or an 8-bit encoding that is ASCII
// where markup is concerned; a declared encoding cannot change the width). It
// only looks for the ends of prolog items; expat checks what is passed on.
// A second declaration, or one that does not parse as far as the filter reads
// it, fails the document.
class PrologFilter {
 public:
  // Scans `in`, appending the bytes expat is to read to `out`. Returns how many
  // bytes of `in` it took: once passing(), the rest goes to expat as it is.
  std::size_t scan(std::string_view in, std::string& out);

  bool passing() const { return state_ == State::Passing; }
  bool failed() const { return state_ == State::Failed; }

 private:
  enum class State {
    Start,            // the first bytes, which tell the encoding
    Misc,             // between prolog items
    Open,             // after "<"
    OpenBang,         // after "<!"
    Keyword,          // matching the rest of "<!--" or "<!DOCTYPE"
    Comment,          // inside a comment
    Pi,               // inside a processing instruction or the XML declaration
    DoctypeSpace,     // after "<!DOCTYPE": the blank before the name
    DoctypeName,      // the name, passed on
    ExternalWord,     // after the name: "SYSTEM", "PUBLIC", "[" or ">"
    ExternalKeyword,  // matching the rest of "SYSTEM" or "PUBLIC"
    LiteralSpace,     // the blank before a quoted identifier
    Literal,          // inside a quoted identifier
    AfterExternal,    // after the identifiers: "[" or ">"
    Subset,           // inside the internal subset, between declarations
    SubsetOpen,       // after "<" there
    SubsetOpenBang,   // after "<!" there
    SubsetDash,       // after "<!-" there
    SubsetComment,    // a comment there
    SubsetPi,         // a processing instruction there
    SubsetDecl,       // a markup declaration, quoted literals inside
    PeReference,      // "%name;"
    AfterSubset,      // after "]": ">"
    Passing,          // from the first element on
    Failed,
  };

  void detectEncoding(std::string& out);
  char32_t decode(std::string_view unit) const;
  void emit(char c, std::string& out) const;
  void matchKeyword(char32_t c, State then, State otherwise);
  void startKeyword(std::string_view rest, State state);
  void endDoctype(std::string& out);

  // Reads one character `c`, whose bytes in the document are `unit`.
  void step(std::string_view unit, std::string& out);
  // The prolog's own items: blanks, "<" and what it opens, comments and
  // processing instructions (the XML declaration among them).
  void readMisc(char32_t c, std::string_view unit, std::string& out);
  void readMarkupOpening(char32_t c, std::string_view unit, std::string& out);
  void readCommentOrPi(char32_t c, std::string_view unit, std::string& out);
  // The document type declaration: its name, passed on, then the external
  // identifier and the internal subset, both dropped.
  void readDoctypeName(char32_t c, std::string_view unit, std::string& out);
  void readExternalId(char32_t c, std::string_view unit, std::string& out);
  void readSubset(char32_t c, std::string& out);
  void readSubsetItem(char32_t c);

  State state_ = State::Start;
  std::size_t width_ = 1;
  bool bigEndian_ = false;
  std::optional<char> partial_;  // the first byte of a two-byte character
  std::string held_;             // bytes of "<", "<!" or a keyword not yet decided on
  std::string_view keyword_;
  std::size_t matched_ = 0;
  bool isDoctype_ = false;
  bool seenDoctype_ = false;
  bool externalSeen_ = false;
  bool blankSeen_ = false;
  std::size_t literals_ = 0;
  std::size_t nameLength_ = 0;
  std::size_t dashes_ = 0;
  char32_t quote_ = 0;
};

}  // namespace latchkey::http
