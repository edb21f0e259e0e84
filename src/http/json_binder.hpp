// The JSON body binder: picks one string member out of a JSON body fed to it
// in chunks, holding no more of the body than that member needs.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "http/body_binder.hpp"
#include "http/feed.hpp"
#include "http/json.hpp"

namespace latchkey::http {

namespace detail {
// What JsonMemberBinder keeps of the body: the name being read (while it is
// short enough to qualify), the qualifying string being read, and the latest
// qualifying string completed; each bounded, whatever else the body holds.
class MemberEvents final : public JsonEvents {
 public:
  explicit MemberEvents(std::string_view name);

  bool rootIsObject() const { return rootIsObject_; }
  const std::optional<std::string>& latest() const { return latest_; }

  bool objectBegin() override;
  bool arrayBegin() override;
  bool objectEnd() override;
  bool arrayEnd() override;
  bool keyPart(std::string_view part, bool last) override;
  bool stringPart(std::string_view part, bool last) override;
  bool numberPart(std::string_view text, bool last) override;
  bool boolean(bool value) override;
  bool null() override;

 private:
  bool beginContainer();
  bool skipValue();

  std::string name_;
  std::size_t maxKey_;
  std::size_t depth_ = 0;
  bool rootIsObject_ = false;
  std::string key_;
  bool keyTooLong_ = false;
  // The value about to be read belongs to a qualifying member of the outer object.
  bool qualifying_ = false;
  std::string candidate_;
  std::optional<std::string> latest_;
};
}  // namespace detail

// Binds the string member `name` of the first JSON value of a body.
//
// The first value must be an object, read whole and valid: if the body ends
// inside it or it is malformed (comments and trailing commas included), or it
// is not an object, nothing is bound. Bytes after it are ignored: feed()
// returns Done as soon as it ends. Leading whitespace is skipped. Nesting
// deeper than kMaxBodyNesting fails.
//
// Of the outer object's own members (not those of nested values), each whose
// name equals `name` under Unicode simple case folding is applied in order:
// a string value, escapes decoded, replaces the bound value; any other value
// leaves it as it was. `name` must be ASCII; besides ASCII letters of either
// case, U+017F (long s) matches 's' and U+212A (Kelvin sign) matches 'k', and
// no other non-ASCII text matches. A string of a qualifying member longer
// than kMaxBoundValueSize fails the body.
//
// Invalid UTF-8 does not make a body unreadable: in a member name it never
// matches, and in a bound value each invalid byte reads as U+FFFD, as does a
// \u escape of an unpaired surrogate. Numbers are checked against the grammar
// but never converted, so none is out of range.
class JsonMemberBinder : public BodyBinder<JsonMemberBinder> {
 public:
  explicit JsonMemberBinder(std::string_view name);

  // The bound value, present only once the whole first value was read and a
  // qualifying member held a string.
  std::optional<std::string> value() const;

 private:
  friend class BodyBinder<JsonMemberBinder>;
  Feed read(std::string_view chunk) { return reader_.feed(chunk); }
  Feed readEnd() { return reader_.finish(); }

  detail::MemberEvents events_;
  JsonReader reader_;
};

}  // namespace latchkey::http
