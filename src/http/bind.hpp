// Streaming body binders: each reads a request body fed to it in chunks and
// picks out one text field, holding no more of the body than that field needs.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace latchkey::http {

// How far a binder has got with its body.
enum class BindState {
  More,    // wants more bytes, or finish() when the body has ended
  Done,    // has read all it needs; further bytes are not looked at
  Failed,  // the body cannot be read; value() tells what, if anything, was bound
};

// The longest text a binder holds for a field. A body whose field is longer
// binds nothing: no legitimate token comes near this size.
inline constexpr std::size_t kMaxBoundValueSize = 64 * 1024;

// The deepest nesting of objects and arrays, the outer object included, that
// JsonMemberBinder reads; a deeper body binds nothing.
inline constexpr std::size_t kMaxBindDepth = 512;

// Binds the string member `name` of the first JSON value of a body.
//
// The first value must be an object, read whole and valid: if the body ends
// inside it or it is malformed (comments and trailing commas included), or it
// is not an object, nothing is bound. Bytes after it are ignored: feed()
// returns Done as soon as it ends. Leading whitespace is skipped.
//
// Of the outer object's own members (not those of nested values), each whose
// name equals `name` under Unicode simple case folding is applied in order:
// a string value, escapes decoded, replaces the bound value; any other value
// leaves it as it was. `name` must be ASCII; besides ASCII letters of either
// case, U+017F (long s) matches 's' and U+212A (Kelvin sign) matches 'k', and
// no other non-ASCII text matches.
//
// Invalid UTF-8 does not make a body unreadable: in a member name it never
// matches, and in a bound value each invalid byte reads as U+FFFD, as does a
// \u escape of an unpaired surrogate. Numbers are checked against the grammar
// but never converted, so none is out of range.
class JsonMemberBinder {
 public:
  explicit JsonMemberBinder(std::string_view name);
  ~JsonMemberBinder();
  JsonMemberBinder(JsonMemberBinder&&) noexcept;
  JsonMemberBinder& operator=(JsonMemberBinder&&) noexcept;

  // Reads the next bytes of the body.
  BindState feed(std::string_view chunk);
  // Tells the binder the body has ended; returns the final state.
  BindState finish();
  BindState state() const { return state_; }
  // The bound value, present only once the whole first value was read and a
  // qualifying member held a string.
  std::optional<std::string> value() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
  BindState state_ = BindState::More;
};

// Bounds of what XmlElementBinder reads, which keep the parser's memory to
// about 2 MiB whatever the body; a body beyond any of them binds nothing.
// The longest tag (with its attributes), comment or processing instruction.
// Text is read as it comes, in any length; any other markup still unfinished
// after this many bytes fails too, checked every 128 KiB of the body.
inline constexpr std::size_t kMaxXmlMarkupSize = 256 * 1024;
// The deepest nesting of elements, the first element included.
inline constexpr std::size_t kMaxXmlDepth = 512;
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
// kMaxBoundValueSize, or a body beyond one of the bounds above, also fails
// the reading, and then nothing is bound.
//
// A document type declaration is allowed before the first element, but its
// external identifier and internal subset are skipped unread: nothing is
// loaded and no entity or attribute-list declaration takes effect. A reference
// to an entity other than the five predefined ones (lt, gt, amp, apos, quot)
// is therefore a syntax error, while character references are decoded. No
// body costs more than work linear in its size.
class XmlElementBinder {
 public:
  explicit XmlElementBinder(std::string_view localName);
  ~XmlElementBinder();
  XmlElementBinder(XmlElementBinder&&) noexcept;
  XmlElementBinder& operator=(XmlElementBinder&&) noexcept;

  // Reads the next bytes of the body.
  BindState feed(std::string_view chunk);
  // Tells the binder the body has ended; returns the final state.
  BindState finish();
  BindState state() const { return state_; }
  // The text of the last matching child completed so far.
  std::optional<std::string> value() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
  BindState state_ = BindState::More;
};

}  // namespace latchkey::http
