// One client connection, from accept to close: it waits for its socket to be
// readable with a plain completion handler (so an idle connection holds its
// socket and this object: no read buffer and no coroutine frame), is then
// served by one of its event loop's serving coroutines (see serving.hpp),
// which lends it a request state, reads what has arrived into the state's
// buffer and has the router answer each request in it, and waits again,
// until it closes. A connection keeps a buffer of its own only for the bytes
// of a next request that arrived with the last one (pipelining).
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>

#include "http/context.hpp"
#include "http/counters.hpp"
#include "http/request_head.hpp"
#include "http/router.hpp"
#include "http/serving.hpp"
#include "http/socket.hpp"

namespace latchkey {
class Logger;
}

namespace latchkey::http {

class Connection;

// The connections of one event loop: how many are open, read from any thread,
// and those started on it, listed for a drain to find the idle ones (the list
// is used on the loop's thread only).
struct alignas(64) LoopConnections {
  std::atomic<std::size_t> n{0};
  Connection* first = nullptr;
};

// Whether this thread's event loop drains: a connection then answers with
// "Connection: close", and one with no request begun is closed instead of
// waiting for its next one. Set by the loop's own thread.
inline constinit thread_local bool loopDraining = false;

class Connection final {
 public:
  // `live` counts the connections of the connection's event loop: this one
  // from here until it is closed. `servers` are the loop's.
  Connection(Socket socket, const Router& router, LoopConnections& live, RequestServers& servers);
  // Closes the socket and counts the connection out.
  ~Connection();

  // Serves the connection's requests until it ends, then closes it. Call on
  // the socket's event loop. The connection owns itself from here on: whatever
  // waits for it (a wait's handler, the coroutine serving it) holds it.
  static void start(std::unique_ptr<Connection> self);

  // On a loop that has begun to drain: ends the wait of every listed
  // connection that waits for a request, so that it serves what has arrived,
  // if anything, and closes. Call on the loop's thread.
  static void closeIdle(LoopConnections& live);

  // Reads what has arrived and serves the requests in it, one after another,
  // with `state` lent by the serving coroutine, and goes back to waiting when
  // none is left in the buffer.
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
  // skipped), or empty lines that leave no room for one: then the serving
  // coroutine has something to answer. The one rule that decides whether it
  // serves on or the connection goes back to waiting.
  bool requestStarted();
  // Waits, without a coroutine or a buffer, until the socket is readable, then
  // hands the connection to one of the loop's serving coroutines. Only this
  // wait's handler hands a connection over, never a serving coroutine, so
  // that no serving coroutine is resumed from inside another.
  static void awaitRequest(std::unique_ptr<Connection> self);
  // Reads what the socket holds, without waiting; an error when the client
  // left (eof) or the connection failed.
  boost::system::error_code readArrived();
  // Reads more, waiting for it when the socket holds nothing.
  net::awaitable<boost::system::error_code> readMore();
  // Fair turns: reading from the socket and serving a request are steps of
  // the connection's turn. A turn that has taken kTurnSteps of them ends:
  // the connection's continuation goes to the back of its loop's queue, so
  // the loop polls for readiness, accepts and serves its other connections
  // before this one goes on. (A client that pipelines as fast as it reads its
  // answers never lets a read find the socket drained, and would otherwise
  // keep its loop to itself.) A connection that is served one request at a
  // time never spends its turn: it reads, answers and finds the socket drained.
  bool turnSpent() { return ++turnSteps_ > kTurnSteps; }
  net::awaitable<void> nextTurn();
  // The serving coroutine's state is lent to the connection, and given back.
  void lend(RequestState& state);
  void giveBack(RequestState& state);

  // --- serve
  // Reads and answers one request; false when the connection is to be closed.
  // Leaves in `answered_` what it answered, for counting.
  net::awaitable<bool> serveRequest();
  // Counts in `counters` the request that began at `start`, as `answered_` tells it.
  void count(LoopCounters& counters, std::chrono::steady_clock::time_point start) const;
  // Writes the access line of the request that began at `start` to `log`.
  void logAccess(Logger& log, std::chrono::steady_clock::time_point start);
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
  // Bytes read from the socket and not yet parsed: the lent state's read
  // buffer while the connection is served, else (with bytes left over) its
  // own. Only parseBuffered and requestStarted look into it, and neither
  // keeps a view past a consume() or the next read: the parser copies what it
  // keeps (the head's records into the head store, body bytes into the
  // reader's buffer).
  boost::beast::flat_buffer buffer_;
  // The state lent by the coroutine serving the connection; none while it waits.
  RequestState* state_ = nullptr;
  // The last read found the socket drained (nothing to read): the event
  // loop reports what arrives next.
  bool drained_ = false;
  // Bytes of the coming request's head read so far, its leading empty lines included.
  std::size_t headBytes_ = 0;
  // The steps the connection has taken in its turn (see turnSpent). At 64,
  // pipelined GET / takes 0.6% more instructions per request than without
  // turns (callgrind: 3,809 against 3,786; 32 steps cost 1.4%, 16 cost 3.7%),
  // and a new client's GET / waited at most 2.7 ms behind 16 connections
  // that pipelined into 4 loops (bench/fairness.py; 23 s before turns).
  static constexpr unsigned kTurnSteps = 64;
  unsigned turnSteps_ = 0;
  // No request has been read in part only: a close then needs no shutdown first.
  bool readWhole_ = true;
  bool expectContinue_ = false;
  bool bodyFailed_ = false;
  // What the last request got: its route slot and status, or the status
  // alone (route kRefused) of a refusal before any handler; status 0 when
  // the client left before anything was answered.
  static constexpr std::size_t kRefused = kRouteSlots;
  struct Answered {
    std::size_t route = kRefused;
    int status = 0;
    // With the access log on: the standard method (else empty) and the
    // bytes of the answer written.
    std::string_view method = {};
    std::size_t bytes = 0;
  } answered_;
  // The peer's address text, read at the first access line.
  std::string peer_;
  std::uint16_t peerPort_ = 0;
  const Router& router_;
  LoopConnections& live_;
  RequestServers& servers_;
  // Neighbours in the loop's list, once started.
  Connection* prev_ = nullptr;
  Connection* next_ = nullptr;
};

}  // namespace latchkey::http
