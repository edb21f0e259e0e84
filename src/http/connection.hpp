// One client connection, from accept to close: it waits for a request with a
// plain completion handler (so an idle connection holds its socket, its read
// buffer and this object, and no coroutine frame), is then served by one of
// its event loop's serving coroutines (see serving.hpp), which lends it a
// request state and has the router answer each request that has arrived, and
// waits again, until it closes.
#pragma once

#include <atomic>
#include <cstddef>
#include <memory>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>

#include "http/context.hpp"
#include "http/request_head.hpp"
#include "http/router.hpp"
#include "http/serving.hpp"

namespace latchkey::http {

// Sockets bound to one thread's io_context, without executor type erasure.
class Socket final : public net::basic_stream_socket<net::ip::tcp, net::io_context::executor_type> {
 public:
  using basic_stream_socket::basic_stream_socket;

  // Takes over a descriptor that accept4 made non-blocking and that no other
  // descriptor shares, and tells Asio both (in its socket state, as Boost
  // 1.81's reactive service keeps it): so it makes no FIONBIO call of its own,
  // and its close leaves the descriptor's removal from epoll to the kernel.
  void assignAccepted(const protocol_type& protocol, int fd, boost::system::error_code& ec) {
    assign(protocol, fd, ec);
    if (ec) return;
    namespace ops = net::detail::socket_ops;
    auto& state = impl_.get_implementation().state_;
    state = static_cast<ops::state_type>((state & ~ops::possible_dup) | ops::non_blocking);
  }
};

class Connection final {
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

  // Serves the requests that have arrived, one after another, with `state`
  // lent by the serving coroutine, and goes back to waiting when none is left
  // in the buffer.
  static net::awaitable<void> serve(std::unique_ptr<Connection> self, RequestState& state);

  // The body of the request being served, as its handler pulls it (see BodySource).
  BodyChunk readBody(char* data, std::size_t size);
  net::awaitable<void> awaitBody();

  net::io_context::executor_type executor() { return socket_.get_executor(); }

 private:
  // What follows an answer: the connection closes, serves on, or first reads
  // and drops a short body that the handler left unread.
  enum class AfterAnswer { close, keep, drainFirst };

  // What one answer puts on the wire besides the framing headers.
  struct Answer {
    int status;
    std::string_view contentType;  // empty: no Content-Type header
    std::string_view body;
    // An answer to HEAD gives its body's length but not the body.
    bool head = false;
  };
  // What the send buffer did not take at once.
  struct Unwritten {
    net::const_buffer head;
    net::const_buffer body;
    std::size_t written = 0;
  };

  // --- wait
  // Whether the buffer holds the start of a request (empty lines before it
  // skipped), or empty lines that leave no room for one: then a serving
  // coroutine has something to answer. The one rule that decides whether a
  // serving coroutine goes on or the connection waits, so that a serving
  // coroutine is never resumed from inside another.
  bool requestStarted();
  // Waits, without a coroutine, until requestStarted(), then hands the
  // connection to one of the loop's serving coroutines.
  static void awaitRequest(std::unique_ptr<Connection> self);

  // --- serve
  // Reads and answers one request; false when the connection is to be closed.
  net::awaitable<bool> serveRequest();
  // Reads the rest of the request line and headers, waiting for them.
  net::awaitable<HeadVerdict> readHead();
  AfterAnswer afterAnswer() const;
  net::awaitable<bool> drainBody();
  template <class Done>
  net::awaitable<boost::system::error_code> parse(Done done);
  template <class Done>
  bool parseBuffered(Done done, boost::system::error_code& result);
  std::size_t headRoom() const;
  std::size_t readSize() const;
  std::size_t firstReadSize() const;

  // --- answer
  // The one writer of answers: a handler's, OPTIONS * and the refusals alike.
  net::awaitable<bool> writeAnswer(Answer answer, bool keepAlive);
  // Writes what the socket takes without waiting; false on a failed write.
  bool writeAnswerNow(const Answer& answer, bool keepAlive, Unwritten& rest);
  // Answers a request that is not served with its status and the error body; the
  // connection closes afterwards.
  net::awaitable<void> refuse(int status);
  // Sends the interim "100 Continue" answer.
  net::awaitable<bool> sendContinue();
  std::size_t writeNow(net::const_buffer head, net::const_buffer body,
                       boost::system::error_code& ec);
  net::awaitable<bool> writeRest(net::const_buffer head, net::const_buffer body,
                                 std::size_t written);

  HeadParser& parser() const { return *state_->parser; }

  Socket socket_;
  // Bytes read from the socket and not yet parsed. Only parseBuffered and
  // requestStarted look into it, and neither keeps a view past a consume()
  // or the next read: the parser copies what it keeps (the head's records
  // into the head store, body bytes into the reader's buffer).
  boost::beast::flat_buffer buffer_;
  // The state lent by the coroutine serving the connection; none while it waits.
  RequestState* state_ = nullptr;
  // Bytes of the coming request's head read so far, its leading empty lines included.
  std::size_t headBytes_ = 0;
  // No request has been read in part only: a close then needs no shutdown first.
  bool readWhole_ = true;
  bool expectContinue_ = false;
  bool bodyFailed_ = false;
  const Router& router_;
  std::atomic<std::size_t>& live_;
  RequestServers& servers_;
};

}  // namespace latchkey::http
