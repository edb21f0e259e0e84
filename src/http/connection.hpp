// One client connection: it reads its requests one after another, has the
// router answer each and writes the answers back. A coroutine serves the
// requests that have arrived; between them the connection waits for the next
// one with a plain completion handler, so an idle connection holds its socket,
// its read buffer and this object, and no coroutine frame. The coroutines
// belong to the event loop (RequestServers) and take one connection after
// another.
#pragma once

#include <atomic>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>

#include "http/context.hpp"
#include "http/log.hpp"
#include "http/request_head.hpp"
#include "http/router.hpp"

namespace latchkey::http {

// Sockets bound to one thread's io_context, without executor type erasure.
using Socket = net::basic_stream_socket<net::ip::tcp, net::io_context::executor_type>;

// What serving one request takes besides the connection itself: the parser,
// the head's records, the answer's buffers and the request context. Who may
// hold views into each buffer, and until when:
struct RequestState {
  // The request line and fields of the request being served (see HeadParser):
  // appended to only while the head is read. RequestHead, the context and
  // what handlers take from them (header values, the query's pairs, a bearer
  // token's text) view it until the request ends.
  std::string headStore;
  // The answer's body: the context's answer operations and the error answer
  // append to it while the request is served; the Answer given to
  // writeAnswer views it until the answer is written.
  std::string responseBody;
  // The answer's head, and a short body behind it: written in one go by
  // writeAnswerNow; a write that waits views it until it completes.
  std::string out;
  std::optional<HeadParser> parser;
  std::optional<RequestContext> context;
};

// Holds a RequestState while a request is served. The state comes from a
// per-thread pool and goes back between requests with its buffers' capacity,
// so an idle connection holds none of it and steady traffic allocates none.
class PooledRequest {
 public:
  PooledRequest() = default;
  PooledRequest(const PooledRequest&) = delete;
  PooledRequest& operator=(const PooledRequest&) = delete;
  ~PooledRequest() { release(); }

  // The state for the coming request: the one held, or one from the pool.
  RequestState& acquire();
  // Ends the request's parser and context and gives the state back.
  void release();

  explicit operator bool() const { return state_ != nullptr; }
  RequestState* operator->() const { return state_.get(); }

 private:
  std::unique_ptr<RequestState> state_;
};

class RequestServers;

// What a request's head gets: served, refused (as malformed, too large, or
// framed in a way not implemented), or nothing when the client left or broke off.
enum class HeadVerdict { sound, gone, malformed, tooLarge, notImplemented };

class Connection final : public BodySource {
 public:
  // `live` counts the connections of the connection's event loop: this one
  // from here until it is closed. `servers` are the loop's.
  Connection(Socket socket, const Router& router, std::atomic<std::size_t>& live,
             RequestServers& servers);
  // Closes the socket and counts the connection out.
  ~Connection();

  // Serves the connection's requests until it ends, then closes it. Call on
  // the socket's event loop. The connection owns itself from here on: whatever
  // waits for it (a read's handler, the coroutine serving it) holds it.
  static void start(std::unique_ptr<Connection> self);

  // The body of the request being served, as its handler pulls it.
  net::awaitable<std::size_t> readSome(char* data, std::size_t size, bool& failed) override;
  std::size_t readArrived(char* data, std::size_t size, bool& failed, bool& wait) override;

 private:
  // What one answer puts on the wire besides the framing headers.
  struct Answer {
    int status;
    std::string_view contentType;  // empty: no Content-Type header
    std::string_view body;
    // An answer to HEAD gives its body's length but not the body.
    bool head = false;
  };

  friend class RequestServers;

  // Waits, without a coroutine, until the next request starts, then hands
  // the connection to one of the loop's RequestServers.
  static void awaitRequest(std::unique_ptr<Connection> self);
  // Serves the requests that have arrived, one after another, and hands the
  // connection back to awaitRequest() when none is left in the buffer.
  static net::awaitable<void> serve(std::unique_ptr<Connection> self);
  // Reads and answers one request; false when the connection is to be closed.
  net::awaitable<bool> serveRequest();
  // Reads the request line and headers, waiting for more of them.
  net::awaitable<HeadVerdict> readHead();
  // What a parsed head (`ec` the parser's verdict) gets.
  HeadVerdict verdictOf(boost::system::error_code ec) const;
  // Whether the connection stays open after this request: 1 or 0, or -1 when a
  // short body that the handler left unread is to be read and dropped first.
  int bodyFinished() const;
  // The one writer of answers: a handler's, OPTIONS * and the refusals alike.
  net::awaitable<bool> writeAnswer(Answer answer, bool keepAlive);
  // What the send buffer did not take at once.
  struct Unwritten {
    net::const_buffer head;
    net::const_buffer body;
    std::size_t written = 0;
  };
  // Writes what the socket takes without waiting; false on a failed write.
  bool writeAnswerNow(const Answer& answer, bool keepAlive, Unwritten& rest);
  // Answers a request that is not served with its status and the error body; the
  // connection closes afterwards.
  net::awaitable<void> refuse(int status);

  // The steps' helpers; the source gives each fast path's reason.
  // Sends the interim "100 Continue" answer.
  net::awaitable<bool> sendContinue();
  net::awaitable<bool> drainBody();
  template <class Done>
  net::awaitable<boost::system::error_code> parse(Done done);
  template <class Done>
  bool parseBuffered(Done done, boost::system::error_code& result);
  bool skipEmptyLines();
  std::size_t headRoom() const;
  std::size_t readSize() const;
  std::size_t firstReadSize() const;
  std::size_t writeNow(net::const_buffer head, net::const_buffer body,
                       boost::system::error_code& ec);
  net::awaitable<bool> writeRest(net::const_buffer head, net::const_buffer body,
                                 std::size_t written);
  void giveBackGrownBuffers();
  // The request context for `head`, made at the state's first request.
  RequestContext& takeContext(const RequestHead& head);
  HeadParser& parser() const { return *request_->parser; }

  Socket socket_;
  // Bytes read from the socket and not yet parsed. Only parseBuffered and
  // skipEmptyLines look into it, and neither keeps a view past a consume()
  // or the next read: the parser copies what it keeps (the head's records
  // into the head store, body bytes into the reader's buffer).
  boost::beast::flat_buffer buffer_;
  // The parser, buffers and context of the request being served; none
  // between requests.
  PooledRequest request_;
  // Bytes of the coming request's head read so far, its leading empty lines included.
  std::size_t headBytes_ = 0;
  bool expectContinue_ = false;
  bool bodyFailed_ = false;
  const Router& router_;
  std::atomic<std::size_t>& live_;
  RequestServers& servers_;
};

// The coroutines of one event loop that serve its connections' requests. A
// connection whose request has arrived is handed to one that waits, so
// serving a request spawns nothing. A new one starts only when none waits
// (the others wait inside requests, for a body or a slow client), and one
// that finds enough others waiting ends. Used on the loop's thread only.
class RequestServers {
 public:
  RequestServers() = default;
  RequestServers(const RequestServers&) = delete;
  RequestServers& operator=(const RequestServers&) = delete;

  // Has `conn` served by a waiting coroutine, or by a new one.
  void take(std::unique_ptr<Connection> conn);

 private:
  // How a waiting coroutine is resumed with the connection it is to serve.
  using Waiter =
      net::async_result<net::use_awaitable_t<>, void(std::unique_ptr<Connection>)>::handler_type;
  // Coroutines that wait beyond this many end.
  static constexpr std::size_t kMaxWaiting = 16;

  // Serves `first`, then every connection handed to it while it waits.
  static net::awaitable<void> run(RequestServers& self, std::unique_ptr<Connection> first);
  // Waits until take() hands over a connection.
  net::awaitable<std::unique_ptr<Connection>> next();

  std::vector<Waiter> waiting_;
};

}  // namespace latchkey::http
