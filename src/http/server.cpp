#include "http/server.hpp"

#include "cpus.hpp"

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <deque>
#include <exception>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <thread>
#include <variant>
#include <vector>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>

#include "http/access.hpp"
#include "http/address.hpp"
#include "http/connection.hpp"
#include "text/ascii.hpp"

namespace latchkey::http {

using tcp = net::ip::tcp;
using Acceptor = net::basic_socket_acceptor<tcp, net::io_context::executor_type>;

namespace {

// A system error's text as the failure lines give it: "address already in use".
std::string errorText(const boost::system::error_code& ec) {
  std::string text = ec.message();
  std::ranges::transform(text, text.begin(), toLowerAscii);
  return text;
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

// The options every accepted connection gets: keep-alive probes after 180 s
// idle, every 180 s, and no Nagle delay, since answers are written whole and
// waiting for more to coalesce only adds latency. They are set on the listening
// socket, whose connections inherit them on Linux; failures are ignored.
void setConnectionOptions(int fd) {
  int on = 1, secs = 180;
  (void)setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on);
  (void)setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &secs, sizeof secs);
  (void)setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &secs, sizeof secs);
  (void)setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
}

// Whether an accepted socket came with the listener's options.
bool inheritedOptions(int fd) {
  int nodelay = 0, keepalive = 0;
  socklen_t size = sizeof nodelay;
  if (getsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &nodelay, &size) != 0) return false;
  size = sizeof keepalive;
  if (getsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &keepalive, &size) != 0) return false;
  return nodelay != 0 && keepalive != 0;
}

// Connections one event loop accepts in a row before it lets the connections
// it already serves run again.
constexpr int kAcceptBatch = 16;
// The loops that accept, at most. The kernel wakes every loop waiting on the
// listening socket for each new connection, and all but one find nothing: on
// many idle cores that costs more than the connection itself. Loops beyond
// these are handed connections by servingLoop when the accepting ones are busier.
constexpr std::size_t kAcceptingLoops = 4;
constexpr std::chrono::milliseconds kFirstDelay{5};
constexpr std::chrono::milliseconds kMaxDelay{1000};

}  // namespace

// Up to kAcceptingLoops event loops accept on the one listening socket, each
// through its own descriptor (a dup) registered with its own io_context, and
// serve the connections they accept themselves while they are not clearly
// busier than another loop (see servingLoop). The kernel wakes the loops
// waiting on the socket; whichever accepts first takes the connection, the
// others find nothing pending and wait again.
struct Server::Impl {
  const Router& router;
  Logger& log;
  // Before the contexts: a connection that their destruction ends counts itself out here.
  std::vector<LoopConnections> live;
  std::vector<std::unique_ptr<net::io_context>> contexts;
  // One per context. Declared after the contexts, so destroyed before them:
  // destroying a waiting coroutine's handler posts the coroutine's unwinding
  // to its context, which must still be there (and destroys it unrun).
  std::deque<RequestServers> servers;
  // One per context, all on the same listening socket; empty before listen().
  std::vector<Acceptor> acceptors;
  // Per accepting loop: its descriptor of the listening socket, the timer of
  // its back-off, and whether its connections inherit the listener's options
  // (learnt from its first connection).
  struct AcceptState {
    int listener;
    net::basic_waitable_timer<std::chrono::steady_clock,
                              net::wait_traits<std::chrono::steady_clock>,
                              net::io_context::executor_type>
        timer;
    std::optional<bool> inherited;
  };
  std::deque<AcceptState> accepting;
  tcp protocol = tcp::v6();
  // The listener's address, kept at listen() so that it can be read while
  // serve() closes the listener.
  tcp::endpoint local;
  std::string address;
  std::atomic<bool> stopping{false};
  // The loops' counters; none with metrics off.
  Counters* counters = nullptr;

  // The first failure that ends serving; the loop that claims it writes it.
  std::atomic<bool> failed{false};
  std::string failure;

  // Back-off while accepting fails for a passing reason (out of descriptors,
  // say, or epoll out of watches for the new connection), shared by the loops
  // so that each round of failures waits once, however many loops run into
  // it. `delayMs` is 0 while accepting works. `lastRound` and `loggedAt` keep
  // the log to the rounds whose wait grew, and to a line a second besides.
  std::mutex backoffMu;
  std::atomic<std::int64_t> delayMs{0};
  std::chrono::steady_clock::time_point resumeAt;
  std::chrono::milliseconds lastRound{0};
  std::chrono::steady_clock::time_point loggedAt;

  Impl(const Router& r, Logger& l, unsigned threads) : router(r), log(l) {
    for (unsigned i = 0; i < threads; ++i) {
      contexts.push_back(std::make_unique<net::io_context>(1));
      // Asio opens a context's event loop (three descriptors) when its first
      // socket is made. Doing that now, not at the first connection a thread
      // gets, keeps running out of descriptors later from failing there.
      Socket probe(*contexts.back());
    }
    live = std::vector<LoopConnections>(threads);
    servers.resize(threads);
  }

  // The loop a connection accepted by loop `self` is served on: its own,
  // unless that serves clearly more connections than the least busy one.
  // Whichever loop wakes first takes all pending connections, so a burst of
  // them (a client opening its connection pool) would otherwise land on one.
  std::size_t servingLoop(std::size_t self) const {
    std::size_t mine = live[self].n.load(std::memory_order_relaxed);
    std::size_t least = self, fewest = mine;
    for (std::size_t i = 0; i < live.size(); ++i) {
      std::size_t n = live[i].n.load(std::memory_order_relaxed);
      if (n < fewest) least = i, fewest = n;
    }
    return mine <= fewest + std::max<std::size_t>(2, fewest / 8) ? self : least;
  }

  // Accepts what is pending on loop `index`, then waits for more.
  void acceptSome(std::size_t index);
  void acceptFailed(std::size_t index, const boost::system::error_code& ec);
  // Waits before loop `index` accepts again, after a passing failure that
  // `reason` describes; the round's first loop to fail logs it.
  void retryLater(std::size_t index, const std::string& reason);
  // When to try accepting again, and the wait to log: zero when another loop
  // has already begun this round's wait, or the round is not worth a line.
  struct Wait {
    std::chrono::steady_clock::time_point until;
    std::chrono::milliseconds logged;
  };
  Wait backOff();
  // After a success: the back-off starts afresh.
  void recovered();
  void fail(const boost::system::error_code& ec, Acceptor& acceptor);

  // The steps of listen(); a failed one gives its system call and error.
  struct ListenFailure {
    std::string_view call;
    boost::system::error_code ec;
  };
  // Opens, binds and sets up the listening socket on the first loop.
  std::optional<ListenFailure> openListener(const ListenAddress& where);
  // Gives each further accepting loop a descriptor of the listening socket
  // of its own, and every accepting loop its accept state.
  std::optional<ListenFailure> shareListener();
  void stopAll() {
    for (auto& c : contexts) c->stop();
  }
  // On loop `index`'s thread: stops accepting there and closes its idle connections.
  void drainLoop(std::size_t index);
};

void Server::Impl::drainLoop(std::size_t index) {
  loopDraining = true;
  // Before any connection closes here, so that a drain never ends ahead of
  // the lines this loop gathered.
  handOffAccessLines();
  if (index < acceptors.size()) {
    boost::system::error_code ignored;
    acceptors[index].close(ignored);
    accepting[index].timer.cancel();
    // A batch's posted continuation finds no listener (EBADF) and ends.
    accepting[index].listener = -1;
  }
  Connection::closeIdle(live[index]);
}

Server::Impl::Wait Server::Impl::backOff() {
  std::lock_guard lock(backoffMu);
  auto now = std::chrono::steady_clock::now();
  // Another loop has already begun this round's wait: join it without a word.
  if (delayMs.load(std::memory_order_relaxed) != 0 && now < resumeAt)
    return {resumeAt, std::chrono::milliseconds(0)};
  std::chrono::milliseconds delay{delayMs.load(std::memory_order_relaxed)};
  delay = delay.count() == 0 ? kFirstDelay : std::min(delay * 2, kMaxDelay);
  delayMs.store(delay.count(), std::memory_order_relaxed);
  resumeAt = now + delay;
  // A shortage that eases a little between rounds (each round accepts what
  // the descriptors just freed allow) starts every round afresh at the first
  // wait: it is logged once a second, not once a round.
  const bool logged = delay > lastRound || now - loggedAt >= kMaxDelay;
  lastRound = delay;
  if (!logged) return {resumeAt, std::chrono::milliseconds(0)};
  loggedAt = now;
  return {resumeAt, delay};
}

// The line is logged after the back-off's lock is let go: the other loops take
// that lock on their accept path and must never wait for the log.
void Server::Impl::retryLater(std::size_t index, const std::string& reason) {
  const Wait wait = backOff();
  if (wait.logged.count() != 0)
    log.plain("accept error: " + reason + "; retrying in " + formatDelay(wait.logged));
  AcceptState& state = accepting[index];
  state.timer.expires_at(wait.until);
  state.timer.async_wait([this, index](const boost::system::error_code&) {
    if (!stopping) acceptSome(index);
  });
}

// Any success restarts the back-off, also one that falls within a wait that
// another loop's failure began. The accepting loops wake together at the end
// of a wait, and whichever fails first begins the next wait before the one
// that accepted can say so. With the wait held at its longest, a
// listener whose queue held connections that their clients had reset (each
// taking a descriptor until it is read and closed) took only as many of them
// a second as there were free descriptors, and new clients waited behind
// them: 15 s for 30 reset connections and 2 free descriptors.
void Server::Impl::recovered() {
  std::lock_guard lock(backoffMu);
  delayMs.store(0, std::memory_order_relaxed);
}

void Server::Impl::fail(const boost::system::error_code& ec, Acceptor& acceptor) {
  if (!failed.exchange(true)) {
    boost::system::error_code ignored;
    failure = "accept tcp " + endpointText(acceptor.local_endpoint(ignored)) +
              ": accept: " + errorText(ec);
  }
  stopAll();
}

// Accepting runs as plain completion handlers rather than a coroutine: a wait
// for the next connection then costs no coroutine frame, only Asio's recycled
// operation memory.
void Server::Impl::acceptSome(std::size_t index) {
  AcceptState& state = accepting[index];
  // Takes what is pending, up to a batch, with one system call each.
  boost::system::error_code ec;
  bool unregistered = false;
  int accepted = 0;
  while (accepted < kAcceptBatch) {
    // Non-blocking from the start, since answers are first written without
    // waiting (see writeAnswer).
    int fd = ::accept4(state.listener, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd < 0) {
      // Interrupted, or a connection that was reset before it was taken: the
      // next one may be waiting.
      if (errno == EINTR || errno == ECONNABORTED || errno == EPROTO) continue;
      ec.assign(errno, boost::system::system_category());
      break;
    }
    std::size_t target = servingLoop(index);
    Socket socket(*contexts[target]);
    socket.assignAccepted(protocol, fd, ec);
    if (ec) {
      // The event loop cannot watch the connection (epoll is out of watches or
      // memory): it is closed unserved. That is a shortage like running out of
      // descriptors, and the next connection would most likely meet it too.
      ::close(fd);
      unregistered = true;
      break;
    }
    ++accepted;
    if (!state.inherited) state.inherited = inheritedOptions(fd);
    if (!*state.inherited) setConnectionOptions(fd);
    auto conn =
        std::make_unique<Connection>(std::move(socket), router, live[target], servers[target]);
    if (target == index)
      Connection::start(std::move(conn));
    else
      net::post(*contexts[target],
                [conn = std::move(conn)]() mutable { Connection::start(std::move(conn)); });
  }
  if (LoopCounters* counted = loopCounters) {
    counted->accepted.add(static_cast<std::uint64_t>(accepted));
    if (unregistered || (ec && ec != net::error::would_block && ec != net::error::try_again))
      counted->acceptErrors.add();
  }
  if (accepted > 0 && delayMs.load(std::memory_order_relaxed) != 0) recovered();
  if (unregistered) {
    if (!stopping) retryLater(index, "epoll_ctl: " + errorText(ec));
    return;
  }
  if (!ec) {
    // A full batch: the rest waits until this loop's other work has had a turn.
    net::post(*contexts[index], [this, index] { acceptSome(index); });
    return;
  }
  if (ec == net::error::would_block || ec == net::error::try_again) {
    acceptors[index].async_wait(Acceptor::wait_read,
                                [this, index](const boost::system::error_code& waitError) {
                                  if (stopping) return;
                                  if (waitError)
                                    acceptFailed(index, waitError);
                                  else
                                    acceptSome(index);
                                });
    return;
  }
  acceptFailed(index, ec);
}

void Server::Impl::acceptFailed(std::size_t index, const boost::system::error_code& ec) {
  if (stopping) return;
  if (isTemporary(ec)) {
    retryLater(index, errorText(ec));
    return;
  }
  fail(ec, acceptors[index]);
}

Server::Server(const Router& router, Logger& log, unsigned threads)
    : impl_(std::make_unique<Impl>(router, log, threads ? threads : usableCpus())) {}

Server::~Server() = default;

std::optional<Server::Impl::ListenFailure> Server::Impl::openListener(const ListenAddress& where) {
  // No host: every local address, over IPv6 with IPv4 mapped into it.
  bool dualStack = !where.host;
  tcp::endpoint endpoint =
      where.host ? tcp::endpoint(*where.host, where.port) : tcp::endpoint(tcp::v6(), where.port);
  boost::system::error_code ec;
  // One plain bind decides whether the port is free: without SO_REUSEPORT, a
  // second instance started on a taken port fails here instead of sharing it.
  auto& acc = acceptors.emplace_back(*contexts[0]);
  acc.open(endpoint.protocol(), ec);
  if (ec && dualStack) {
    // A host without IPv6 listens on every IPv4 address instead.
    endpoint = tcp::endpoint(tcp::v4(), where.port);
    dualStack = false;
    ec.clear();
    acc.open(endpoint.protocol(), ec);
  }
  if (ec) return ListenFailure{"socket", ec};
  protocol = endpoint.protocol();
  if (dualStack) acc.set_option(net::ip::v6_only(false), ec);
  if (ec) return ListenFailure{"setsockopt", ec};
  acc.set_option(net::socket_base::reuse_address(true), ec);
  if (ec) return ListenFailure{"setsockopt", ec};
  acc.bind(endpoint, ec);
  if (ec) return ListenFailure{"bind", ec};
  acc.listen(net::socket_base::max_listen_connections, ec);
  if (ec) return ListenFailure{"listen", ec};
  // The accept loops take connections until none is pending, so the socket
  // must not block; the flag belongs to the socket, shared by its dups.
  acc.native_non_blocking(true, ec);
  if (ec) return ListenFailure{"fcntl", ec};
  setConnectionOptions(acc.native_handle());
  local = acc.local_endpoint(ec);
  if (ec) return ListenFailure{"getsockname", ec};
  return std::nullopt;
}

std::optional<Server::Impl::ListenFailure> Server::Impl::shareListener() {
  for (std::size_t i = 1; i < std::min(contexts.size(), kAcceptingLoops); ++i) {
    const int fd = ::fcntl(acceptors[0].native_handle(), F_DUPFD_CLOEXEC, 0);
    if (fd < 0)
      return ListenFailure{"dup",
                           boost::system::error_code(errno, boost::system::system_category())};
    auto& dup = acceptors.emplace_back(*contexts[i]);
    boost::system::error_code ec;
    dup.assign(protocol, fd, ec);
    if (ec) {
      ::close(fd);
      return ListenFailure{"epoll_ctl", ec};
    }
  }
  for (std::size_t i = 0; i < acceptors.size(); ++i)
    accepting.push_back(
        {acceptors[i].native_handle(), decltype(AcceptState::timer)(*contexts[i]), std::nullopt});
  return std::nullopt;
}

std::optional<std::string> Server::listen(std::string_view address) {
  auto& impl = *impl_;
  impl.address = std::string(address);
  impl.acceptors.clear();
  impl.accepting.clear();
  impl.acceptors.reserve(impl.contexts.size());
  const std::string failing = "listen tcp " + std::string(address) + ": ";
  const auto parsed = parseListenAddress(address);
  if (const std::string* reason = std::get_if<std::string>(&parsed)) return failing + *reason;
  std::optional<Impl::ListenFailure> failure = impl.openListener(std::get<ListenAddress>(parsed));
  if (!failure) failure = impl.shareListener();
  if (!failure) return std::nullopt;
  impl.acceptors.clear();
  impl.accepting.clear();
  return failing + std::string(failure->call) + ": " + errorText(failure->ec);
}

std::size_t Server::loops() const {
  return impl_->contexts.size();
}

void Server::countInto(Counters& counters) {
  if (counters.loops() < impl_->contexts.size())
    throw std::invalid_argument("fewer counter blocks than event loops");
  impl_->counters = &counters;
}

std::string Server::localAddress() const {
  return endpointText(impl_->local);
}

std::uint16_t Server::port() const {
  return impl_->local.port();
}

std::string Server::serve() {
  auto& contexts = impl_->contexts;
  std::vector<net::executor_work_guard<net::io_context::executor_type>> guards;
  for (auto& c : contexts) guards.push_back(net::make_work_guard(*c));
  for (std::size_t i = 0; i < impl_->acceptors.size(); ++i)
    net::post(*contexts[i], [impl = impl_.get(), i] { impl->acceptSome(i); });
  // A handler that throws ends only what it was doing; the thread serves on.
  auto runContext = [this](std::size_t index) {
    Counters* counters = impl_->counters;
    loopCounters = counters ? &counters->loop(index) : nullptr;
    loopDraining = false;
    for (;;) {
      try {
        impl_->contexts[index]->run();
        break;
      } catch (const std::exception& e) {
        impl_->log.error(e.what());
      }
    }
    endAccessLines();
    loopCounters = nullptr;
    loopDraining = false;
  };
  std::vector<std::thread> threads;
  for (std::size_t i = 1; i < contexts.size(); ++i)
    threads.emplace_back([&runContext, i] { runContext(i); });
  runContext(0);
  impl_->stopAll();
  for (auto& t : threads) t.join();
  // No loop runs any more: the listener closes, and new connections are refused.
  boost::system::error_code ignored;
  for (auto& a : impl_->acceptors) a.close(ignored);
  return impl_->failure;
}

void Server::drain() {
  // No loop accepts again, whatever its accept wait completes with.
  impl_->stopping = true;
  for (std::size_t i = 0; i < impl_->contexts.size(); ++i)
    net::post(*impl_->contexts[i], [impl = impl_.get(), i] { impl->drainLoop(i); });
}

std::size_t Server::openConnections() const {
  std::size_t open = 0;
  for (const LoopConnections& loop : impl_->live) open += loop.n.load(std::memory_order_relaxed);
  return open;
}

net::io_context& Server::firstLoop() {
  return *impl_->contexts[0];
}

void Server::stop() {
  impl_->stopping = true;
  // Safe from any thread: each loop's run() returns and serve() with it.
  impl_->stopAll();
}

}  // namespace latchkey::http
