/*
 * Checks a running service by making one HTTP request over a plain socket and judging the reply.
 * probe() picks the address and fixes one deadline; probeOnce() connects, sends the request, reads
 * until the peer closes, then checks status and body, with waitReady() holding each wait to that
 * deadline. A ProbeFailure travels back up, and its `connected` flag decides whether a second
 * address is tried. Only probe() prints, and it turns the result into an exit status.
 */
#include "probe.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/ip/tcp.hpp>

#include <cerrno>
#include <cstring>
#include <iostream>
#include <string>
#include <string_view>

#include "descriptor.hpp"
#include "settings.hpp"

namespace latchkey {
namespace {

// The greeting's answer is some 150 bytes; more than this is not it.
constexpr std::size_t kProbeAnswerLimit = 4096;

using ProbeClock = std::chrono::steady_clock;

// Waits until `fd` is ready for `events` or the deadline passes.
bool waitReady(int fd, short events, ProbeClock::time_point deadline) {
  // An interrupted poll starts over with the time that is left, so signals cannot stretch the
  // deadline.
  for (;;) {
    // The cast drops fractions: with 0.4 ms left the count is 0 and the wait is over.
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - ProbeClock::now());
    if (left.count() <= 0) return false;
    pollfd p{fd, events, 0};
    int n = ::poll(&p, 1, static_cast<int>(left.count()));
    if (n < 0 && errno == EINTR) continue;
    // Errors and hang-ups also count as ready; the socket call that follows then reports them.
    return n > 0;
  }
}

// The result of asking one address: nothing when the greeting came back.
struct ProbeFailure {
  bool connected;  // false: nothing answered at this address
  std::string reason;
};

// `deadline` alone limits the time; `wait` only supplies the number in the timeout message.
std::optional<ProbeFailure> probeOnce(const sockaddr* addr, socklen_t length,
                                      ProbeClock::time_point deadline,
                                      std::chrono::milliseconds wait) {
  const std::string timeout = "no answer within " + std::to_string(wait.count()) + " ms";
  Descriptor sock(::socket(addr->sa_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  if (sock.fd < 0) return ProbeFailure{false, std::strerror(errno)};
  if (::connect(sock.fd, addr, length) != 0) {
    if (errno != EINPROGRESS) return ProbeFailure{false, std::strerror(errno)};
    if (!waitReady(sock.fd, POLLOUT, deadline)) return ProbeFailure{false, timeout};
    // Writable means the connect has finished, not that it succeeded; SO_ERROR holds the result,
    // such as a refused connection.
    int error = 0;
    socklen_t size = sizeof error;
    ::getsockopt(sock.fd, SOL_SOCKET, SO_ERROR, &error, &size);
    if (error != 0) return ProbeFailure{false, std::strerror(error)};
  }
  std::string_view request = "GET / HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n";
  while (!request.empty()) {
    if (!waitReady(sock.fd, POLLOUT, deadline)) return ProbeFailure{true, timeout};
    ssize_t n = ::send(sock.fd, request.data(), request.size(), MSG_NOSIGNAL);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (n < 0) return ProbeFailure{true, std::strerror(errno)};
    request.remove_prefix(static_cast<std::size_t>(n));
  }
  // The answer ends where the service closes the connection, as asked.
  std::string answer;
  char chunk[1024];
  for (;;) {
    if (!waitReady(sock.fd, POLLIN, deadline)) return ProbeFailure{true, timeout};
    ssize_t n = ::recv(sock.fd, chunk, sizeof chunk, 0);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (n < 0) return ProbeFailure{true, std::strerror(errno)};
    if (n == 0) break;
    answer.append(chunk, static_cast<std::size_t>(n));
    // Checked after each append, so `answer` holds at most 4096 + 1024 = 5120 bytes.
    if (answer.size() > kProbeAnswerLimit) return ProbeFailure{true, "the answer is too long"};
  }
  std::string_view text = answer;
  // Twelve characters are the 9 of the version and its space plus 3 status digits: "HTTP/1.1 200"
  // yields "200" below.
  if (!(text.starts_with("HTTP/1.1 ") || text.starts_with("HTTP/1.0 ")) || text.size() < 12)
    return ProbeFailure{true, "the answer is not HTTP"};
  std::string status(text.substr(9, 3));
  for (char c : status)
    if (c < '0' || c > '9') return ProbeFailure{true, "the answer is not HTTP"};
  if (status != "200") return ProbeFailure{true, "status " + status + ", not 200"};
  // Everything after the first blank line must equal the greeting exactly; even a trailing newline
  // would fail it.
  std::size_t end = text.find("\r\n\r\n");
  if (end == std::string_view::npos || text.substr(end + 4) != "Hello, World!")
    return ProbeFailure{true, "status 200 without the greeting"};
  return std::nullopt;
}

}  // namespace

int probe(const std::optional<http::ListenAddress>& address, std::chrono::milliseconds wait) {
  // Shared by both attempts: if IPv4 takes 1000 of 3000 ms, IPv6 has 2000 left.
  const auto deadline = ProbeClock::now() + wait;
  std::uint16_t port = kServicePort;
  std::optional<boost::asio::ip::address> host;
  if (address) {
    port = address->port;
    host = address->host;
    if (host && host->is_unspecified())
      host = host->is_v4() ? boost::asio::ip::address(boost::asio::ip::address_v4::loopback())
                           : boost::asio::ip::address(boost::asio::ip::address_v6::loopback());
  }
  std::optional<ProbeFailure> failure;
  if (host) {
    const boost::asio::ip::tcp::endpoint endpoint(*host, port);
    failure = probeOnce(endpoint.data(), static_cast<socklen_t>(endpoint.size()), deadline, wait);
  } else {
    sockaddr_in v4{};
    v4.sin_family = AF_INET;
    v4.sin_port = htons(port);
    v4.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    sockaddr_in6 v6{};
    v6.sin6_family = AF_INET6;
    v6.sin6_port = htons(port);
    v6.sin6_addr = in6addr_loopback;
    failure = probeOnce(reinterpret_cast<const sockaddr*>(&v4), sizeof v4, deadline, wait);
    // A service that took the IPv4 connection but answered wrongly is the final verdict; only an
    // address that could not be connected to leads on to IPv6.
    if (failure && !failure->connected) {
      std::optional<ProbeFailure> second =
          probeOnce(reinterpret_cast<const sockaddr*>(&v6), sizeof v6, deadline, wait);
      // Where neither address answers, the IPv4 reason is the one to show.
      if (!second || second->connected) failure = second;
    }
  }
  if (!failure) return 0;
  std::cerr << "latchkey: probe of port " << port << " on this host failed: " << failure->reason
            << "\n";
  return 1;
}

}  // namespace latchkey
