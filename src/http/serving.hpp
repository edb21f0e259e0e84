// The coroutines of one event loop that serve its connections' requests, and
// the request state each of them owns. A connection holds no request state:
// the coroutine that serves it lends it its own (parser, head records, answer
// buffers, request context) while it does, and takes one connection after
// another, so the state's buffers keep their capacity from one request to the
// next and steady traffic allocates nothing.
#pragma once

#include <algorithm>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>

#include "http/context.hpp"
#include "http/request_head.hpp"

namespace latchkey::http {

class Connection;

// A read buffer holds a whole header block plus some of what follows it.
inline constexpr std::size_t kReadBufferLimit = kHeaderLimit + 64 * 1024;
// Buffers a request state keeps at most between requests: a typical request's
// head and answer fit. Larger ones are given back.
inline constexpr std::size_t kKeepCapacity = 4 * 1024;

// What serving one request takes besides the connection itself. Who may hold
// views into each buffer, and until when:
class RequestState final : public BodySource {
 public:
  RequestState() : context(*this, responseBody) {}
  RequestState(const RequestState&) = delete;
  RequestState& operator=(const RequestState&) = delete;

  // The request line and fields of the request being served (see HeadParser):
  // appended to only while the head is read. RequestHead, the context and
  // what handlers take from them (header values, the query's pairs, a bearer
  // token's text) view it until the request ends.
  std::string headStore;
  // The answer's body: the context's answer operations and the error answer
  // append to it while the request is served; the answer being written views
  // it until it is written.
  std::string responseBody;
  // The answer's head, and a short body behind it: written in one go; a
  // write that waits views it until it completes.
  std::string out;
  // What the served connection reads into (see Connection::buffer_).
  boost::beast::flat_buffer readBuffer{kReadBufferLimit};
  std::optional<HeadParser> parser;
  // Begun anew for each request; its body reads go to the connection served.
  RequestContext context;
  // The connection this state is lent to; none between connections.
  Connection* serving = nullptr;

  // Ends the request's parser and context, and gives back buffers that one
  // large request or answer grew beyond what a typical one needs.
  void endRequest();

  BodyChunk readBody(char* data, std::size_t size) override;
  net::awaitable<void> awaitBody() override;
};

// The serving coroutines of one event loop. A connection whose request has
// arrived is handed to one that waits, so serving a request spawns nothing.
// A new one starts only when none waits (the others wait inside requests,
// for a body or a slow client), and one that finds enough others waiting
// ends, and frees its state with it. Used on the loop's thread only, and
// written on every turn: a cache line of its own each, so that the loops'
// servers, side by side in the server's deque, do not share one.
class alignas(64) RequestServers {
 public:
  RequestServers() = default;
  RequestServers(const RequestServers&) = delete;
  RequestServers& operator=(const RequestServers&) = delete;

  // Has `conn` served by a waiting coroutine, or by a new one. Called from a
  // completion handler only (see Connection::awaitRequest).
  void take(std::unique_ptr<Connection> conn);

  // Called by a serving coroutine (Connection::serve) as it begins serving a
  // connection, and once it has finished with it: false when it is to end,
  // as enough others wait.
  void turnBegins() { servingPeak_ = std::max(servingPeak_, ++serving_); }
  bool turnEnded();
  // Waits until take() hands over a connection.
  net::awaitable<std::unique_ptr<Connection>> next();

 private:
  // How a waiting coroutine is resumed with the connection it is to serve.
  using Waiter =
      net::async_result<net::use_awaitable_t<>, void(std::unique_ptr<Connection>)>::handler_type;
  // Coroutines that wait beyond this many end.
  static constexpr std::size_t kMaxWaiting = 16;

  // Serves `first`, then every connection handed to it while it waits.
  static net::awaitable<void> run(std::unique_ptr<Connection> first);
  // After a burst of slow requests has ended, gives its memory back to the system.
  void trimAfterBurst();

  std::vector<Waiter> waiting_;
  // Coroutines serving a connection now, the most at once since the last
  // trim, and whether that trim came as a burst was ending.
  std::size_t serving_ = 0;
  std::size_t servingPeak_ = 0;
  bool burstTrimmed_ = false;
};

}  // namespace latchkey::http
