// The XML body binder: picks the text of one child element out of an XML body
// fed to it in chunks, through expat, holding no more of the body than that
// text and expat's bounded state need.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "http/body_binder.hpp"
#include "http/feed.hpp"

namespace latchkey::http {

// Bounds of what XmlElementBinder reads, which keep the parser's memory to
// about 2 MiB whatever the body; a body beyond any of them binds nothing.
// The longest tag (with its attributes), comment or processing instruction.
// Text is read as it comes, in any length; any other markup still unfinished
// after this many bytes fails too, checked every 128 KiB of the body.
inline constexpr std::size_t kMaxXmlMarkupSize = 256 * 1024;
// The element names, attribute names and namespace declarations read, each
// occurrence counted, and their bytes: expat keeps every distinct name.
inline constexpr std::size_t kMaxXmlNames = 10'000;
inline constexpr std::size_t kMaxXmlNameBytes = 1024 * 1024;

// Binds the character data of child elements named `localName` in an XML body.
//
// The document's first element stands for the record. Each of its direct
// children whose local name is exactly `localName` (case-sensitive, in any
// namespace or none) sets the value to that child's own character data:
// CDATA sections included, entities decoded, nothing trimmed, and without the
// text of elements nested inside it. Of several, the last wins. The
// declaration, comments and processing instructions before the first element
// are skipped, and reading stops (Done) where the first element ends.
//
// The document is read as a stream: a syntax error (a namespace prefix that
// is not declared counts as one) stops the reading with Failed, but a child
// completed before it keeps its value. A child whose text exceeds
// kMaxBoundValueSize, elements nested deeper than kMaxBodyNesting, or a body
// beyond one of the bounds above, also fails the reading, and then nothing is
// bound.
//
// A document type declaration is allowed before the first element, but its
// external identifier and internal subset are skipped unread (see
// PrologFilter): nothing is loaded and no entity or attribute-list
// declaration takes effect. A reference to an entity other than the five
// predefined ones (lt, gt, amp, apos, quot) is therefore a syntax error, while
// character references are decoded. No body costs more than work linear in
// its size.
class XmlElementBinder : public BodyBinder<XmlElementBinder> {
 public:
  explicit XmlElementBinder(std::string_view localName);
  ~XmlElementBinder();

  // The text of the last matching child completed so far.
  std::optional<std::string> value() const;

 private:
  friend class BodyBinder<XmlElementBinder>;
  Feed read(std::string_view chunk);
  Feed readEnd();

  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace latchkey::http
