/*
 * Turns the reader's parse events into at most one bound string. A key at depth 1 decides whether
 * the value after it qualifies; that value's event then stores it or passes it over, and either
 * way clears the flag. Later matches overwrite earlier ones, and the result is withheld until the
 * reader is done.
 */
#include "http/json_binder.hpp"

#include <utility>

#include "http/body_limits.hpp"
#include "http/casefold.hpp"

namespace latchkey::http {
namespace detail {

MemberEvents::MemberEvents(std::string_view name)
    : name_(name), maxKey_(maxCaselessSize(name, CaseRule::SimpleFolding)) {}

bool MemberEvents::objectBegin() {
  if (depth_ == 0) rootIsObject_ = true;
  return beginContainer();
}
bool MemberEvents::arrayBegin() {
  return beginContainer();
}
bool MemberEvents::objectEnd() {
  --depth_;
  return true;
}
bool MemberEvents::arrayEnd() {
  --depth_;
  return true;
}

bool MemberEvents::keyPart(std::string_view part, bool last) {
  if (depth_ == 1 && !keyTooLong_) {
    if (key_.size() + part.size() > maxKey_) {
      keyTooLong_ = true;
      key_.clear();
    } else {
      key_.append(part);
    }
  }
  if (last) {
    // Decided only on the last part, since a key may arrive split across chunks.
    qualifying_ = depth_ == 1 && !keyTooLong_ && equalFoldAscii(key_, name_);
    key_.clear();
    keyTooLong_ = false;
  }
  return true;
}

bool MemberEvents::stringPart(std::string_view part, bool last) {
  if (!qualifying_) return true;
  if (candidate_.size() + part.size() > kMaxBoundValueSize) return false;
  candidate_.append(part);
  if (last) {
    latest_ = std::move(candidate_);
    // A moved-from string has unspecified contents, so it is emptied before the next value
    // appends.
    candidate_.clear();
    qualifying_ = false;
  }
  return true;
}

// Non-string values: a qualifying member of any of these types is skipped,
// and a number's text is not kept.
bool MemberEvents::numberPart(std::string_view, bool last) {
  return !last || skipValue();
}
bool MemberEvents::boolean(bool) {
  return skipValue();
}
bool MemberEvents::null() {
  return skipValue();
}

bool MemberEvents::beginContainer() {
  // Strings inside a qualifying container must not bind: for name "a", {"a":"x","a":["y"]} still
  // yields "x".
  qualifying_ = false;
  ++depth_;
  return true;
}
bool MemberEvents::skipValue() {
  qualifying_ = false;
  return true;
}

}  // namespace detail

JsonMemberBinder::JsonMemberBinder(std::string_view name)
    : events_(name), reader_(events_, kMaxBodyNesting) {}

std::optional<std::string> JsonMemberBinder::value() const {
  // latest_ may already be set when the body later proves malformed or truncated.
  if (state_ != Feed::Done || !events_.rootIsObject()) return std::nullopt;
  return events_.latest();
}

}  // namespace latchkey::http
