// A request body served from a string, for driving the body pump without a
// connection: in pieces of at most `piece` bytes, each there without waiting
// unless told otherwise, breaking off after `breakAfter` bytes if asked.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include "http/body_pump.hpp"
#include "http/context.hpp"

namespace latchkey::http::bodytest {

class StringBody final : public BodySource {
 public:
  static constexpr std::size_t kNever = std::string_view::npos;

  explicit StringBody(std::string_view body, std::size_t piece = kNever,
                      std::size_t breakAfter = kNever, bool waits = false)
      : body_(body), piece_(piece), breakAfter_(breakAfter), waits_(waits) {}

  BodyChunk readBody(char* data, std::size_t size) override {
    if (waits_ && !woken_) return {{}, BodyState::wait};
    woken_ = false;
    if (given_ >= breakAfter_) return {{}, BodyState::failed};
    if (given_ == body_.size()) return {{}, BodyState::end};
    const std::size_t n = std::min({size, piece_, body_.size() - given_, breakAfter_ - given_});
    std::memcpy(data, body_.data() + given_, n);
    given_ += n;
    return {std::string_view(data, n), BodyState::data};
  }
  // A body that waits makes each read after a wait find its next piece.
  net::awaitable<void> awaitBody() override {
    woken_ = true;
    co_return;
  }

  // The bytes handed out so far.
  std::size_t given() const { return given_; }

 private:
  std::size_t take(char* data, std::size_t size, bool& failed) {
    if (given_ >= breakAfter_) {
      failed = true;
      return 0;
    }
    const std::size_t n = std::min({size, piece_, body_.size() - given_, breakAfter_ - given_});
    std::memcpy(data, body_.data() + given_, n);
    given_ += n;
    return n;
  }

  std::string_view body_;
  std::size_t piece_;
  std::size_t breakAfter_;
  bool waits_;
  bool woken_ = false;
  std::size_t given_ = 0;
};

namespace detail {
template <class Consumer>
net::awaitable<void> pumpInto(RequestHead head, StringBody& body, Consumer& consumer,
                              std::size_t limit, Feed& result) {
  std::string answer;
  RequestContext ctx(body, answer);
  ctx.begin(head);
  result = co_await pumpBody(ctx, consumer, limit);
}
}  // namespace detail

// Runs pumpBody over `body` as a request of that declared length would.
template <class Consumer>
Feed pumpString(StringBody& body, std::size_t declaredLength, Consumer& consumer,
                std::size_t limit) {
  RequestHead head;
  head.method = "POST";
  head.path = "/";
  head.bodyDeclaredEmpty = declaredLength == 0;
  head.contentLength = declaredLength;
  net::io_context io;
  Feed result = Feed::More;
  net::co_spawn(io, detail::pumpInto(head, body, consumer, limit, result), net::detached);
  io.run();
  return result;
}

}  // namespace latchkey::http::bodytest
