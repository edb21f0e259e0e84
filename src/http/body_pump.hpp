// The body pump: feeds a streaming consumer (feed.hpp) from a request's body.
#pragma once

#include <cstddef>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include "http/context.hpp"
#include "http/feed.hpp"

namespace latchkey::http {

// Feeds `consumer` the body of ctx's request until it settles (Done or
// Failed), the body ends (then finish()), or the body breaks off or passes
// `limit` bytes (then fail(), and Failed). Returns the consumer's last result.
// Past the limit nothing more of the body is read.
template <class Consumer>
net::awaitable<Feed> pumpBody(RequestContext& ctx, Consumer& consumer, std::size_t limit) {
  std::size_t total = 0;
  for (;;) {
    // A small body has usually arrived with its head: it is read without
    // waiting, and so without suspending this coroutine.
    const BodyChunk chunk = ctx.readBodyChunk();
    if (chunk.state == BodyState::wait) {
      co_await ctx.awaitBody();
      continue;
    }
    if (chunk.state == BodyState::failed || chunk.bytes.size() > limit - total) {
      consumer.fail();
      co_return Feed::Failed;
    }
    if (chunk.state == BodyState::end) co_return consumer.finish();
    total += chunk.bytes.size();
    const Feed state = consumer.feed(chunk.bytes);
    if (state != Feed::More) co_return state;
  }
}

}  // namespace latchkey::http
