// The HTTP/1.x server: one listening socket, an event loop per thread (up to
// four of which accept on the socket, each serving what it accepts unless
// another loop is less busy), and per loop the coroutines that answer its
// connections' requests as they arrive.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/io_context.hpp>

#include "http/counters.hpp"
#include "http/router.hpp"
#include "log/logger.hpp"

namespace latchkey::http {

class Server {
 public:
  // `threads` 0 means one per usable core.
  Server(const Router& router, Logger& log, unsigned threads = 0);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Opens the listener on "host:port" (see parseListenAddress); ":port" means
  // every local address (IPv6 and IPv4 alike where the host has IPv6). Returns
  // the failure's text, such as "listen tcp :1323: bind: address already in use".
  std::optional<std::string> listen(std::string_view address);

  // The event loops, one per thread.
  std::size_t loops() const;
  // Has each event loop count into its block of `counters` (at least loops()
  // blocks, outliving the server) from serve() on.
  void countInto(Counters& counters);

  // The listener's local address in host:port form, an IPv6 host in brackets.
  std::string localAddress() const;
  std::uint16_t port() const;

  // Serves until accepting fails for good (or stop()); returns that failure's
  // text. The listener is closed when it returns.
  std::string serve();

  // Starts a drain, from any thread, while serve() runs: every loop closes
  // its share of the listener (new connections are refused once all have)
  // and its connections that wait for a request; requests begun are
  // answered, each with "Connection: close", and their connections closed.
  // serve() goes on until stop().
  void drain();
  // The connections open now, on every loop.
  std::size_t openConnections() const;
  // The event loop that serve() runs on its caller's thread, for what runs
  // beside serving (a drain's signal handling) without a thread of its own.
  net::io_context& firstLoop();

  // Ends serve() from any thread. The service itself never calls it; it
  // exists for tests that run the server in-process.
  void stop();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace latchkey::http
