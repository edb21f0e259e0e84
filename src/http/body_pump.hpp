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
    // A small body has usually arrived with its head: it is taken without
    // waiting, and so without suspending this coroutine.
    bool failed = false, wait = false;
    std::string_view chunk = ctx.readArrivedChunk(failed, wait);
    if (wait) chunk = co_await ctx.readBodyChunk(failed);
    if (failed || chunk.size() > limit - total) {
      consumer.fail();
      co_return Feed::Failed;
    }
    if (chunk.empty()) co_return consumer.finish();
    total += chunk.size();
    const Feed state = consumer.feed(chunk);
    if (state != Feed::More) co_return state;
  }
}

}  // namespace latchkey::http
