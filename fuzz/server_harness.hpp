// What the targets that talk HTTP to the service share: the service running in
// this process (fixed settings and clock) behind a Server on an ephemeral
// loopback port, started once; an exchange that sends bytes on a fresh
// connection, half-closes and reads the answers until the server closes; and
// the checks every exchange must pass: well-framed answers, no secret in them,
// and a server that goes on answering other clients.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <thread>

#include "harness.hpp"
#include "http/server.hpp"
#include "log/logger.hpp"
#include "service.hpp"

namespace latchkey::fuzz {

// A connection the server has not closed this long after the client's EOF is
// stuck: the server always answers or refuses, then closes.
inline constexpr auto kCloseDeadline = std::chrono::seconds(5);
// Answers beyond this are counted but not kept; no input is answered with more.
inline constexpr std::size_t kMaxKept = 1 << 20;

struct ServerHarness {
  Service service{ServiceSettings{std::string(kSigningKey), std::string(kLoginPassword)},
                  [] { return std::chrono::system_clock::time_point(std::chrono::seconds(kNow)); }};
  int logFd = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  Logger log{logFd, false, "http"};
  http::Server server{service.router(), log, 1};
  std::thread thread;

  ServerHarness() {
    if (auto failure = server.listen("127.0.0.1:0")) {
      std::fprintf(stderr, "cannot listen: %s\n", failure->c_str());
      std::abort();
    }
    thread = std::thread([this] { server.serve(); });
  }
};

// Started on first use and never stopped: the process ends with it running.
inline ServerHarness& serverHarness() {
  static ServerHarness* h = new ServerHarness;
  return *h;
}

inline int connectTo(std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  FUZZ_CHECK(fd >= 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Non-blocking, so that libFuzzer's timer signal cannot interrupt it halfway.
  int err = 0;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    err = errno;
    if (err == EINPROGRESS) {
      pollfd p{fd, POLLOUT, 0};
      while (::poll(&p, 1, 5000) < 0 && errno == EINTR) {
      }
      socklen_t len = sizeof err;
      if (p.revents == 0) {
        err = ETIMEDOUT;
      } else if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0) {
        err = errno;
      }
    }
  }
  if (err != 0) {
    std::fprintf(stderr, "connect: %s\n", std::strerror(err));
    std::abort();
  }
  return fd;
}

// Sends `request`, half-closes, and reads until the server closes. Sending and
// reading are interleaved so that neither side waits on a full buffer. Returns
// false when the server did not close in time.
inline bool exchange(std::string_view request, std::string& answer) {
  const int fd = connectTo(serverHarness().server.port());
  const auto deadline = std::chrono::steady_clock::now() + kCloseDeadline;
  bool sending = true;
  bool closed = false;
  char buf[65536];
  while (!closed) {
    if (sending && request.empty()) {
      ::shutdown(fd, SHUT_WR);
      sending = false;
    }
    pollfd p{fd, static_cast<short>(POLLIN | (sending ? POLLOUT : 0)), 0};
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    if (::poll(&p, 1, static_cast<int>(left.count())) < 0 && errno != EINTR) break;
    if (p.revents & (POLLIN | POLLHUP | POLLERR)) {
      const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n > 0) {
        const auto kept = std::min<std::size_t>(static_cast<std::size_t>(n),
                                                kMaxKept - std::min(kMaxKept, answer.size()));
        answer.append(buf, kept);
      } else if (n == 0 || (errno != EAGAIN && errno != EINTR)) {
        // EOF, or a reset from a server that closed with input unread.
        closed = true;
      }
    }
    if (sending && (p.revents & POLLOUT)) {
      const ssize_t n = ::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
      if (n > 0) {
        request.remove_prefix(static_cast<std::size_t>(n));
      } else if (n < 0 && errno != EAGAIN && errno != EINTR) {
        // The server stopped reading and closed; what it answered is still to come.
        request = {};
      }
    }
  }
  ::close(fd);
  return closed;
}

inline bool startsWith(std::string_view s, std::string_view prefix) {
  return s.substr(0, prefix.size()) == prefix;
}

// The answers, one after another: a status line, header lines, a blank line and
// exactly Content-Length bytes of body (interim 100 answers have none).
inline void checkFraming(std::string_view answers) {
  while (!answers.empty()) {
    const std::size_t end = answers.find("\r\n\r\n");
    FUZZ_CHECK(end != std::string_view::npos);
    const std::string_view head = answers.substr(0, end + 2);
    answers.remove_prefix(end + 4);
    FUZZ_CHECK(startsWith(head, "HTTP/1.1 ") && head.size() > 12);
    const std::string_view status = head.substr(9, 3);
    for (char c : status) FUZZ_CHECK(c >= '0' && c <= '9');
    if (status == "100") continue;
    const std::size_t cl = head.find("\r\nContent-Length: ");
    FUZZ_CHECK(cl != std::string_view::npos);
    std::size_t length = 0;
    for (std::size_t i = cl + 18; head[i] != '\r'; ++i) {
      FUZZ_CHECK(head[i] >= '0' && head[i] <= '9');
      length = length * 10 + static_cast<std::size_t>(head[i] - '0');
    }
    FUZZ_CHECK(length <= answers.size());
    answers.remove_prefix(length);
  }
}

inline void checkAlive() {
  std::string answer;
  FUZZ_CHECK(exchange("GET / HTTP/1.1\r\nHost: x\r\n\r\n", answer));
  FUZZ_CHECK(startsWith(answer, "HTTP/1.1 200 OK\r\n"));
  FUZZ_CHECK(answer.ends_with("\r\n\r\nHello, World!"));
}

// Sends `wire` on one connection and checks what comes back; every
// `livenessEvery` calls, another client is served in between too.
inline void exchangeAndCheck(std::string_view wire, unsigned livenessEvery) {
  static unsigned count = 0;
  std::string answer;
  if (!exchange(wire, answer)) {
    std::fprintf(stderr, "the server kept the connection open after the request and EOF\n");
    checkAlive();
    std::abort();
  }
  // For looking at what an input gets: LATCHKEY_FUZZ_ECHO=1 fuzz_<target> <file>.
  static const bool echo = std::getenv("LATCHKEY_FUZZ_ECHO") != nullptr;
  if (echo) std::fprintf(stderr, "%s\n", answer.c_str());
  if (answer.size() < kMaxKept) checkFraming(answer);
  FUZZ_CHECK(answer.find(kSigningKey) == std::string::npos);
  FUZZ_CHECK(answer.find(kLoginPassword) == std::string::npos);
  if (++count % livenessEvery == 0) checkAlive();
}

}  // namespace latchkey::fuzz
