// One client connection: a coroutine that reads its requests one after
// another, has the router answer each and writes the answers back.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>

#include "http/context.hpp"
#include "http/log.hpp"
#include "http/request_head.hpp"
#include "http/router.hpp"

namespace latchkey::http {

// Sockets bound to one thread's io_context, without executor type erasure.
using Socket = net::basic_stream_socket<net::ip::tcp, net::io_context::executor_type>;

// Owns the parser of the request being served. Its storage comes from a
// per-thread pool while a request is served and goes back between requests,
// so an idle connection holds none, and steady traffic allocates none.
class PooledParser {
 public:
  PooledParser() = default;
  PooledParser(const PooledParser&) = delete;
  PooledParser& operator=(const PooledParser&) = delete;
  ~PooledParser() { reset(); }

  // A new parser for the coming request, in place of any before it.
  HeadParser& emplace(std::string& store);
  void reset();

  explicit operator bool() const { return slot_ && slot_->has_value(); }
  HeadParser& operator*() const { return **slot_; }
  HeadParser* operator->() const { return &**slot_; }

 private:
  std::unique_ptr<std::optional<HeadParser>> slot_;
};

class Connection final : public BodySource {
 public:
  Connection(Socket socket, const Router& router, Logger& log);

  // Serves the connection's requests until it ends, then closes it.
  net::awaitable<void> run();

  // The body of the request being served, as its handler pulls it.
  net::awaitable<std::size_t> readSome(char* data, std::size_t size, bool& failed) override;
  std::size_t readArrived(char* data, std::size_t size, bool& failed, bool& wait) override;

 private:
  // readHead's outcome when there is nobody left to answer.
  static constexpr int kGone = -1;

  // What one answer puts on the wire besides the framing headers.
  struct Answer {
    int status;
    std::string_view contentType;  // empty: no Content-Type header
    std::string_view body;
    // An answer to HEAD gives its body's length but not the body.
    bool head = false;
  };

  // Reads and answers one request; false when the connection is to be closed.
  net::awaitable<bool> serveRequest();
  // Reads the request line and headers, waiting for more of them.
  net::awaitable<int> readHead();
  // What a parsed head (`ec` the parser's verdict) gets: 0 when it is sound,
  // else a refusal's status, or kGone when the client left or broke off.
  int headVerdict(boost::system::error_code ec) const;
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
  // Takes a request context from the thread's pool, or gives it back.
  RequestContext& takeContext(const RequestHead& head);
  void returnContext();

  Socket socket_;
  boost::beast::flat_buffer buffer_;
  // The parser of the request being served; none between requests.
  PooledParser parser_;
  // The request line and fields of the request being served (see HeadParser),
  // kept from one request to the next.
  std::string headStore_;
  // Bytes of the coming request's head read so far, its leading empty lines included.
  std::size_t headBytes_ = 0;
  bool expectContinue_ = false;
  bool bodyFailed_ = false;
  // Reused from one answer to the next, so steady traffic allocates none.
  std::string responseBody_;
  std::string out_;
  // The context of the request being served, from the thread's pool; none
  // between requests.
  std::unique_ptr<RequestContext> context_;
  const Router& router_;
  Logger& log_;
};

}  // namespace latchkey::http
