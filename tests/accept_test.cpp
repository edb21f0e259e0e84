// The listener and the accept loops, in-process: what an accepted connection
// is given, that every event loop accepts, and how serving ends.
#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "support.hpp"

namespace latchkey::testing {
namespace {

using namespace std::chrono_literals;
using http::Outcome;
using http::RequestContext;

// A Server on `address` served on a thread of its own; serve()'s result is
// kept for the test.
class Serving {
 public:
  Serving(const http::Router& router, unsigned threads, const std::string& address)
      : log_(std::tmpfile()),
        logger_(fileno(log_), false, "http"),
        server_(router, logger_, threads) {
    failure_ = server_.listen(address);
    if (!failure_) result_ = std::async(std::launch::async, [this] { return server_.serve(); });
  }
  ~Serving() {
    if (result_.valid()) {
      server_.stop();
      result_.wait();
    }
    std::fclose(log_);
  }
  const std::optional<std::string>& listenFailure() const { return failure_; }
  http::Server& server() { return server_; }
  // serve()'s result, once it has returned within `timeout`.
  std::optional<std::string> result(std::chrono::milliseconds timeout) {
    if (result_.wait_for(timeout) != std::future_status::ready) return std::nullopt;
    return result_.get();
  }

 private:
  std::FILE* log_;
  Logger logger_;
  http::Server server_;
  std::optional<std::string> failure_;
  std::future<std::string> result_;
};

http::Router helloRouter() {
  http::Router r;
  r.add("GET", "/", [](RequestContext& ctx) -> http::net::awaitable<Outcome> {
    co_return ctx.text(200, "Hello, World!");
  });
  return r;
}

// A connected socket to `host` (an IPv4 or IPv6 literal) on `port`, or -1.
int connectTo(const std::string& host, std::uint16_t port) {
  sockaddr_storage ss{};
  socklen_t len = 0;
  auto* v4 = reinterpret_cast<sockaddr_in*>(&ss);
  auto* v6 = reinterpret_cast<sockaddr_in6*>(&ss);
  if (inet_pton(AF_INET, host.c_str(), &v4->sin_addr) == 1) {
    v4->sin_family = AF_INET;
    v4->sin_port = htons(port);
    len = sizeof *v4;
  } else if (inet_pton(AF_INET6, host.c_str(), &v6->sin6_addr) == 1) {
    v6->sin6_family = AF_INET6;
    v6->sin6_port = htons(port);
    len = sizeof *v6;
  } else {
    return -1;
  }
  int fd = ::socket(ss.ss_family, SOCK_STREAM, 0);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&ss), len) != 0) {
    ::close(fd);
    return -1;
  }
  timeval tv{5, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  return fd;
}

// Sends GET / and reads until the answer's body has arrived.
bool greeted(int fd) {
  std::string req = request("GET", "/");
  if (::send(fd, req.data(), req.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(req.size()))
    return false;
  std::string got;
  char buf[4096];
  while (got.find("Hello, World!") == std::string::npos) {
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) return false;
    got.append(buf, static_cast<std::size_t>(n));
  }
  return true;
}

// An IPv4-mapped IPv6 address (how a dual-stack socket sees an IPv4 peer) as
// the IPv4 address it stands for.
sockaddr_storage unmapped(const sockaddr_storage& a) {
  auto& v6 = reinterpret_cast<const sockaddr_in6&>(a);
  if (a.ss_family != AF_INET6 || !IN6_IS_ADDR_V4MAPPED(&v6.sin6_addr)) return a;
  sockaddr_storage out{};
  auto& v4 = reinterpret_cast<sockaddr_in&>(out);
  v4.sin_family = AF_INET;
  v4.sin_port = v6.sin6_port;
  std::memcpy(&v4.sin_addr, &v6.sin6_addr.s6_addr[12], 4);
  return out;
}

bool sameAddress(const sockaddr_storage& first, const sockaddr_storage& second) {
  sockaddr_storage a = unmapped(first), b = unmapped(second);
  if (a.ss_family != b.ss_family) return false;
  if (a.ss_family == AF_INET) {
    auto& x = reinterpret_cast<const sockaddr_in&>(a);
    auto& y = reinterpret_cast<const sockaddr_in&>(b);
    return x.sin_port == y.sin_port && x.sin_addr.s_addr == y.sin_addr.s_addr;
  }
  auto& x = reinterpret_cast<const sockaddr_in6&>(a);
  auto& y = reinterpret_cast<const sockaddr_in6&>(b);
  return x.sin6_port == y.sin6_port && std::memcmp(&x.sin6_addr, &y.sin6_addr, 16) == 0;
}

// The descriptors of this process that are sockets whose `which` address
// (getsockname or getpeername) is `addr`; both sides of an in-process
// connection live here.
template <class Which>
std::vector<int> socketsWith(Which which, const sockaddr_storage& addr) {
  std::vector<int> found;
  DIR* dir = ::opendir("/proc/self/fd");
  if (!dir) return found;
  while (dirent* e = ::readdir(dir)) {
    int fd = std::atoi(e->d_name);
    if (e->d_name[0] == '.' || fd == ::dirfd(dir)) continue;
    sockaddr_storage got{};
    socklen_t len = sizeof got;
    if (which(fd, reinterpret_cast<sockaddr*>(&got), &len) == 0 && sameAddress(got, addr))
      found.push_back(fd);
  }
  ::closedir(dir);
  return found;
}

// The server's side of the connection `client`: the socket whose peer is the
// client's local address.
int serverSideOf(int client) {
  sockaddr_storage local{};
  socklen_t len = sizeof local;
  ::getsockname(client, reinterpret_cast<sockaddr*>(&local), &len);
  auto found = socketsWith(::getpeername, local);
  return found.size() == 1 ? found[0] : -1;
}

int intOption(int fd, int level, int name) {
  int v = -1;
  socklen_t len = sizeof v;
  if (::getsockopt(fd, level, name, &v, &len) != 0) return -1;
  return v;
}

TEST(Accept, ConnectionsGetTheirOptions) {
  auto router = helloRouter();
  struct Case {
    const char* listen;
    const char* client;
  } cases[] = {
      {"127.0.0.1:0", "127.0.0.1"},
      {"[::1]:0", "::1"},
      {":0", "127.0.0.1"},  // dual stack, an IPv4 client
      {":0", "::1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.listen) + " from " + c.client);
    Serving s(router, 2, c.listen);
    if (s.listenFailure()) {
      // A host without IPv6 cannot listen on [::1].
      if (std::string(c.client) == "::1") continue;
      FAIL() << *s.listenFailure();
    }
    // Several connections, so that each loop's first and later ones are seen.
    for (int i = 0; i < 6; ++i) {
      int client = connectTo(c.client, s.server().port());
      if (client < 0 && std::string(c.client) == "::1") break;
      ASSERT_GE(client, 0) << std::strerror(errno);
      ASSERT_TRUE(greeted(client));
      int server = serverSideOf(client);
      ASSERT_GE(server, 0);
      EXPECT_EQ(intOption(server, IPPROTO_TCP, TCP_NODELAY), 1);
      EXPECT_EQ(intOption(server, SOL_SOCKET, SO_KEEPALIVE), 1);
      EXPECT_EQ(intOption(server, IPPROTO_TCP, TCP_KEEPIDLE), 180);
      EXPECT_EQ(intOption(server, IPPROTO_TCP, TCP_KEEPINTVL), 180);
      EXPECT_NE(::fcntl(server, F_GETFL) & O_NONBLOCK, 0);
      EXPECT_NE(::fcntl(server, F_GETFD) & FD_CLOEXEC, 0);
      ::close(client);
    }
  }
}

TEST(Accept, ABlockedLoopLeavesAcceptingToTheOthers) {
  // A handler that holds its thread (and so its event loop) until released.
  std::promise<void> entered, release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<bool> blockedOnce{false};
  http::Router router = helloRouter();
  router.add("GET", "/block", [&](RequestContext& ctx) -> http::net::awaitable<Outcome> {
    if (!blockedOnce.exchange(true)) {
      entered.set_value();
      released.wait();
    }
    co_return ctx.text(200, "released");
  });
  for (unsigned threads : {2u, 4u}) {
    SCOPED_TRACE(std::to_string(threads) + " threads");
    blockedOnce = false;
    entered = {};
    release = {};
    released = release.get_future().share();
    Serving s(router, threads, "127.0.0.1:0");
    ASSERT_FALSE(s.listenFailure());
    Client blocked(s.server().port());
    blocked.send(request("GET", "/block"));
    ASSERT_EQ(entered.get_future().wait_for(5s), std::future_status::ready);
    // New connections keep being accepted and answered meanwhile.
    int answered = 0;
    for (int i = 0; i < 20; ++i) {
      Client c(s.server().port());
      c.setReadTimeout(2s);
      c.send(request("GET", "/"));
      auto r = c.read();
      answered += r && r->status == 200;
    }
    EXPECT_EQ(answered, 20);
    release.set_value();
    auto r = blocked.read();
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->body, "released");
  }
}

TEST(Accept, ABurstOfConnectionsIsSpreadOverTheLoops) {
  // Which thread served each request.
  std::mutex mu;
  std::map<std::thread::id, int> served;
  http::Router router;
  router.add("GET", "/", [&](RequestContext& ctx) -> http::net::awaitable<Outcome> {
    {
      std::lock_guard lock(mu);
      ++served[std::this_thread::get_id()];
    }
    co_return ctx.text(200, "Hello, World!");
  });
  constexpr int kConnections = 60;
  // Six threads: more than accept, so some are only handed connections.
  for (unsigned threads : {2u, 3u, 6u}) {
    SCOPED_TRACE(std::to_string(threads) + " threads");
    served.clear();
    Serving s(router, threads, "127.0.0.1:0");
    ASSERT_FALSE(s.listenFailure());
    // A client opening its pool: every connection at once, then a request on each.
    std::vector<std::unique_ptr<Client>> pool;
    for (int i = 0; i < kConnections; ++i)
      pool.push_back(std::make_unique<Client>(s.server().port()));
    for (auto& c : pool) c->send(request("GET", "/"));
    int answered = 0;
    for (auto& c : pool) answered += c->read().has_value();
    ASSERT_EQ(answered, kConnections);
    std::lock_guard lock(mu);
    ASSERT_EQ(served.size(), threads);
    for (auto& [id, n] : served) EXPECT_GE(n, kConnections / static_cast<int>(threads) - 6);
  }
}

TEST(Accept, StopEndsEveryLoopAndClosesTheListener) {
  auto router = helloRouter();
  Serving s(router, 4, "127.0.0.1:0");
  ASSERT_FALSE(s.listenFailure());
  std::uint16_t port = s.server().port();
  // Idle keep-alive connections spread over the loops, each answered once.
  std::vector<std::unique_ptr<Client>> idle;
  for (int i = 0; i < 12; ++i) {
    idle.push_back(std::make_unique<Client>(port));
    idle.back()->send(request("GET", "/"));
    ASSERT_TRUE(idle.back()->read().has_value());
  }
  s.server().stop();
  auto result = s.result(5s);
  ASSERT_TRUE(result.has_value()) << "serve() did not return after stop()";
  EXPECT_EQ(*result, "");
  EXPECT_EQ(connectTo("127.0.0.1", port), -1);
  EXPECT_EQ(errno, ECONNREFUSED);
}

TEST(Accept, ABrokenListenerEndsServingWithOneFailure) {
  auto router = helloRouter();
  Serving s(router, 3, "127.0.0.1:0");
  ASSERT_FALSE(s.listenFailure());
  int client = connectTo("127.0.0.1", s.server().port());
  ASSERT_TRUE(greeted(client));
  ::close(client);
  // Shutting the listening socket down (all loops share it) makes accepting
  // fail for good: that is no passing failure, so serving ends.
  sockaddr_storage listening{};
  auto* v4 = reinterpret_cast<sockaddr_in*>(&listening);
  v4->sin_family = AF_INET;
  v4->sin_port = htons(s.server().port());
  v4->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  std::vector<int> listeners;
  for (int fd : socketsWith(::getsockname, listening))
    if (intOption(fd, SOL_SOCKET, SO_ACCEPTCONN) == 1) listeners.push_back(fd);
  ASSERT_EQ(listeners.size(), 3u) << "one descriptor per loop";
  ASSERT_EQ(::shutdown(listeners[0], SHUT_RDWR), 0) << std::strerror(errno);
  auto result = s.result(5s);
  ASSERT_TRUE(result.has_value()) << "serve() did not return";
  // The port may be gone from the address once the socket is shut down.
  EXPECT_TRUE(result->starts_with("accept tcp 127.0.0.1:")) << *result;
  EXPECT_TRUE(result->ends_with(": accept: invalid argument")) << *result;
  EXPECT_EQ(result->find("accept tcp", 1), std::string::npos) << *result;
}

}  // namespace
}  // namespace latchkey::testing
