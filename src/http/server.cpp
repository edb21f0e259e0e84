#include "http/server.hpp"

#include "cpus.hpp"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sched.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <charconv>
#include <chrono>
#include <exception>
#include <thread>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "http/connection.hpp"

namespace latchkey::http {

using tcp = net::ip::tcp;
constexpr auto kTuple = net::as_tuple(net::use_awaitable);

unsigned usableCores() {
  return usableCpus();
}

namespace {

std::string lowerCase(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// Accept failures that pass: out of descriptors or memory, an aborted handshake.
bool isTemporary(const boost::system::error_code& ec) {
  if (ec.category() != boost::system::system_category()) return false;
  switch (ec.value()) {
    case EMFILE:
    case ENFILE:
    case ENOBUFS:
    case ENOMEM:
    case ECONNABORTED:
    case ECONNRESET:
    case EINTR:
    case EAGAIN:
    case ETIMEDOUT:
    case EPROTO:
    case EPERM:
      return true;
    default:
      return false;
  }
}

std::string formatDelay(std::chrono::milliseconds d) {
  if (d >= std::chrono::seconds(1)) return std::to_string(d.count() / 1000) + "s";
  return std::to_string(d.count()) + "ms";
}

std::string endpointText(const tcp::endpoint& ep) {
  std::string host = ep.address().to_string();
  if (ep.address().is_v6()) host = "[" + host + "]";
  return host + ":" + std::to_string(ep.port());
}

void configureAccepted(Socket& s) {
  // Answers are first written without waiting (see writeAnswer).
  boost::system::error_code ec;
  s.non_blocking(true, ec);
  // Keep-alive probes after 180 s idle, every 180 s; failures are ignored.
  int fd = s.native_handle();
  int on = 1, secs = 180;
  (void)setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on);
  (void)setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &secs, sizeof secs);
  (void)setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &secs, sizeof secs);
  // Answers are written whole; waiting for more to coalesce only adds latency.
  (void)setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
}

}  // namespace

struct Server::Impl {
  const Router& router;
  Logger& log;
  std::vector<std::unique_ptr<net::io_context>> contexts;
  std::optional<tcp::acceptor> acceptor;
  std::string address;
  std::string failure;
  std::atomic<bool> stopping{false};

  Impl(const Router& r, Logger& l, unsigned threads) : router(r), log(l) {
    for (unsigned i = 0; i < threads; ++i) {
      contexts.push_back(std::make_unique<net::io_context>(1));
      // Asio opens a context's event loop (three descriptors) when its first
      // socket is made. Doing that now, not at the first connection a thread
      // gets, keeps running out of descriptors later from failing there.
      Socket probe(*contexts.back());
    }
  }

  net::awaitable<void> acceptLoop();
  void stopAll() {
    for (auto& c : contexts) c->stop();
  }
};

net::awaitable<void> Server::Impl::acceptLoop() {
  std::chrono::milliseconds delay{0};
  std::size_t next = 0;
  net::steady_timer timer(*contexts[0]);
  for (;;) {
    // Connections are spread over the threads, each with an io_context of its own.
    net::io_context& target = *contexts[next];
    auto [ec, socket] = co_await acceptor->async_accept(target, kTuple);
    if (!ec) {
      delay = std::chrono::milliseconds(0);
      next = (next + 1) % contexts.size();
      configureAccepted(socket);
      auto conn = std::make_shared<Connection>(std::move(socket), router, log);
      // The completion handler keeps the connection alive until run() ends.
      net::co_spawn(target, conn->run(), [conn](std::exception_ptr) {});
      continue;
    }
    if (stopping) co_return;
    if (isTemporary(ec)) {
      delay = delay.count() == 0 ? std::chrono::milliseconds(5)
                                 : std::min(delay * 2, std::chrono::milliseconds(1000));
      log.plain("accept error: " + lowerCase(ec.message()) + "; retrying in " + formatDelay(delay));
      timer.expires_after(delay);
      co_await timer.async_wait(kTuple);
      continue;
    }
    failure = "accept tcp " + endpointText(acceptor->local_endpoint(ec)) +
              ": accept: " + lowerCase(ec.message());
    stopAll();
    co_return;
  }
}

Server::Server(const Router& router, Logger& log, unsigned threads)
    : impl_(std::make_unique<Impl>(router, log, threads ? threads : usableCores())) {}

Server::~Server() = default;

std::optional<std::string> Server::listen(std::string_view address) {
  impl_->address = std::string(address);
  auto fail = [&](std::string_view syscall, const boost::system::error_code& ec) {
    impl_->acceptor.reset();
    return "listen tcp " + std::string(address) + ": " + std::string(syscall) + ": " +
           lowerCase(ec.message());
  };
  std::size_t colon = address.rfind(':');
  if (colon == std::string_view::npos)
    return "listen tcp " + std::string(address) + ": missing port";
  std::string host(address.substr(0, colon));
  std::uint16_t port = 0;
  std::string_view portText = address.substr(colon + 1);
  auto [p, perr] = std::from_chars(portText.data(), portText.data() + portText.size(), port);
  if (perr != std::errc() || p != portText.data() + portText.size())
    return "listen tcp " + std::string(address) + ": invalid port";
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']')
    host = host.substr(1, host.size() - 2);

  boost::system::error_code ec;
  tcp::endpoint endpoint;
  bool dualStack = false;
  if (host.empty()) {
    endpoint = tcp::endpoint(tcp::v6(), port);
    dualStack = true;
  } else {
    auto addr = net::ip::make_address(host, ec);
    if (ec) return fail("lookup", ec);
    endpoint = tcp::endpoint(addr, port);
  }

  impl_->acceptor.emplace(*impl_->contexts[0]);
  auto& acc = *impl_->acceptor;
  acc.open(endpoint.protocol(), ec);
  if (ec && dualStack) {
    // A host without IPv6 listens on every IPv4 address instead.
    endpoint = tcp::endpoint(tcp::v4(), port);
    dualStack = false;
    ec.clear();
    acc.open(endpoint.protocol(), ec);
  }
  if (ec) return fail("socket", ec);
  if (dualStack) acc.set_option(net::ip::v6_only(false), ec);
  if (ec) return fail("setsockopt", ec);
  acc.set_option(net::socket_base::reuse_address(true), ec);
  if (ec) return fail("setsockopt", ec);
  acc.bind(endpoint, ec);
  if (ec) return fail("bind", ec);
  acc.listen(net::socket_base::max_listen_connections, ec);
  if (ec) return fail("listen", ec);
  return std::nullopt;
}

std::string Server::localAddress() const {
  boost::system::error_code ec;
  return endpointText(impl_->acceptor->local_endpoint(ec));
}

std::uint16_t Server::port() const {
  boost::system::error_code ec;
  return impl_->acceptor->local_endpoint(ec).port();
}

std::string Server::serve() {
  auto& contexts = impl_->contexts;
  std::vector<net::executor_work_guard<net::io_context::executor_type>> guards;
  for (auto& c : contexts) guards.push_back(net::make_work_guard(*c));
  net::co_spawn(*contexts[0], impl_->acceptLoop(), net::detached);
  // A handler that throws ends only what it was doing; the thread serves on.
  auto runContext = [this](net::io_context& c) {
    for (;;) {
      try {
        c.run();
        return;
      } catch (const std::exception& e) {
        impl_->log.error(e.what());
      }
    }
  };
  std::vector<std::thread> threads;
  for (std::size_t i = 1; i < contexts.size(); ++i)
    threads.emplace_back([&runContext, &c = *contexts[i]] { runContext(c); });
  runContext(*contexts[0]);
  impl_->stopAll();
  for (auto& t : threads) t.join();
  return impl_->failure;
}

void Server::stop() {
  impl_->stopping = true;
  net::post(*impl_->contexts[0], [this] {
    boost::system::error_code ec;
    if (impl_->acceptor) impl_->acceptor->close(ec);
    impl_->stopAll();
  });
}

}  // namespace latchkey::http
