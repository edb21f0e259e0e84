// What the body binders share: the consumer protocol of feed.hpp over a reader
// of their own, which is not called again once the binder has settled.
#pragma once

#include <string_view>

#include "http/feed.hpp"

namespace latchkey::http {

// The base of a binder B, which reads with B::read(chunk) and B::readEnd().
template <class B>
class BodyBinder {
 public:
  // The consumer protocol.
  Feed feed(std::string_view chunk) {
    if (state_ == Feed::More) state_ = static_cast<B&>(*this).read(chunk);
    return state_;
  }
  Feed finish() {
    if (state_ == Feed::More) state_ = static_cast<B&>(*this).readEnd();
    return state_;
  }
  // The body could not be read to its end: it broke off or ran past a limit.
  // What was bound stays as it was.
  void fail() { state_ = Feed::Failed; }
  Feed state() const { return state_; }

 protected:
  BodyBinder() = default;
  ~BodyBinder() = default;
  BodyBinder(const BodyBinder&) = delete;
  BodyBinder& operator=(const BodyBinder&) = delete;

  Feed state_ = Feed::More;
};

}  // namespace latchkey::http
