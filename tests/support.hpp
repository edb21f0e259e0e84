// Test helpers: the server run in-process on an ephemeral loopback port, and a
// raw HTTP/1.1 client that sends exact bytes and reads answers back.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "http/router.hpp"
#include "http/server.hpp"
#include "log/logger.hpp"

namespace latchkey::testing {

struct Response {
  int status = 0;
  std::string head;  // status line and header lines, as received
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;

  bool has(std::string_view name) const { return find(name) != nullptr; }
  std::string header(std::string_view name) const {
    const std::string* v = find(name);
    return v ? *v : std::string();
  }

 private:
  const std::string* find(std::string_view name) const {
    for (auto& [n, v] : headers)
      if (strcasecmp(n.c_str(), std::string(name).c_str()) == 0) return &v;
    return nullptr;
  }
};

// Runs a router on 127.0.0.1 with an ephemeral port; the log goes to a temp file.
class TestServer {
 public:
  // With `counters`, its event loops count into them (see Server::countInto).
  explicit TestServer(const http::Router& router, unsigned threads = 2,
                      http::Counters* counters = nullptr) {
    logFile_ = std::tmpfile();
    log_ = std::make_unique<Logger>(fileno(logFile_), false, "http");
    server_ = std::make_unique<http::Server>(router, *log_, threads);
    if (counters) server_->countInto(*counters);
    auto failure = server_->listen("127.0.0.1:0");
    if (failure) ADD_FAILURE() << *failure;
    thread_ = std::thread([this] { server_->serve(); });
  }
  ~TestServer() {
    server_->stop();
    thread_.join();
    std::fclose(logFile_);
  }
  std::uint16_t port() const { return server_->port(); }
  std::string log() const {
    log_->flush();
    std::string out;
    std::rewind(logFile_);
    char buf[4096];
    std::size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, logFile_)) > 0) out.append(buf, n);
    return out;
  }

 private:
  std::FILE* logFile_ = nullptr;
  std::unique_ptr<Logger> log_;
  std::unique_ptr<http::Server> server_;
  std::thread thread_;
};

// One client connection. Reads time out after a few seconds, so a hung server
// fails the test instead of stalling it.
class Client {
 public:
  // `receiveBuffer` above 0 shrinks the socket's receive buffer (set before the
  // connection, so the advertised window stays small too).
  explicit Client(std::uint16_t port, int receiveBuffer = 0) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    if (receiveBuffer > 0)
      ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof receiveBuffer);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0)
      ADD_FAILURE() << "connect: " << std::strerror(errno);
    timeval tv{5, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    int on = 1;
    ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  }
  ~Client() {
    if (fd_ >= 0) ::close(fd_);
  }
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // False when the connection broke before every byte was sent.
  bool send(std::string_view bytes) {
    while (!bytes.empty()) {
      ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (n <= 0) return false;
      bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
  }

  void setReadTimeout(std::chrono::milliseconds timeout) {
    timeval tv{static_cast<time_t>(timeout.count() / 1000),
               static_cast<suseconds_t>(timeout.count() % 1000 * 1000)};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  }

  // Drops the connection with a reset instead of an orderly close: the peer
  // sees it vanish, and neither side keeps a TIME_WAIT entry for it.
  void reset() {
    linger l{1, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_LINGER, &l, sizeof l);
    ::close(fd_);
    fd_ = -1;
  }

  int fd() const { return fd_; }

  // Reads one answer; nothing when the connection closed or timed out first.
  // `headOnly` for answers to HEAD, which carry no body whatever their length.
  std::optional<Response> read(bool headOnly = false) {
    std::size_t end;
    while ((end = buf_.find("\r\n\r\n")) == std::string::npos)
      if (!fill()) return std::nullopt;
    Response r;
    r.head = buf_.substr(0, end + 2);
    buf_.erase(0, end + 4);
    std::sscanf(r.head.c_str(), "HTTP/1.%*d %d", &r.status);
    std::size_t pos = r.head.find("\r\n") + 2;
    while (pos < r.head.size()) {
      std::size_t eol = r.head.find("\r\n", pos);
      std::string line = r.head.substr(pos, eol - pos);
      std::size_t colon = line.find(':');
      std::string value = line.substr(colon + 1);
      while (!value.empty() && value.front() == ' ') value.erase(0, 1);
      r.headers.emplace_back(line.substr(0, colon), value);
      pos = eol + 2;
    }
    std::size_t length = r.has("Content-Length") ? std::stoul(r.header("Content-Length")) : 0;
    if (headOnly || r.status == 100) length = 0;
    while (buf_.size() < length)
      if (!fill()) return std::nullopt;
    r.body = buf_.substr(0, length);
    buf_.erase(0, length);
    return r;
  }

  // True when the server has closed the connection (after any unread answers).
  bool closedByPeer() {
    while (fill()) {
    }
    return eof_;
  }

  // How the stream ends after any unread answers, which stay readable: "end of
  // stream" for an orderly close, "reset" when the connection was reset, or
  // the failure that ended the reading (a timeout among them).
  std::string streamEnd() {
    while (fill()) {
    }
    if (endErrno_ == 0) return "end of stream";
    if (endErrno_ == ECONNRESET) return "reset";
    return std::strerror(endErrno_);
  }

 private:
  bool fill() {
    char tmp[65536];
    ssize_t n = ::recv(fd_, tmp, sizeof tmp, 0);
    if (n <= 0) {
      endErrno_ = n == 0 ? 0 : errno;
      eof_ = n == 0 || errno == ECONNRESET;
      return false;
    }
    buf_.append(tmp, static_cast<std::size_t>(n));
    return true;
  }

  int fd_ = -1;
  std::string buf_;
  bool eof_ = false;
  int endErrno_ = 0;
};

// Sends one request on a new connection and reads its answer.
inline Response roundTrip(std::uint16_t port, std::string_view request, bool headOnly = false) {
  Client c(port);
  c.send(request);
  auto r = c.read(headOnly);
  EXPECT_TRUE(r.has_value()) << "no answer to: " << request;
  return r.value_or(Response{});
}

// A request with the usual framing: Host, and Content-Length when there is a body.
inline std::string request(std::string_view method, std::string_view target,
                           std::vector<std::string> headers = {}, std::string_view body = {}) {
  std::string r = std::string(method) + " " + std::string(target) + " HTTP/1.1\r\nHost: test\r\n";
  for (auto& h : headers) r += h + "\r\n";
  if (!body.empty()) r += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  r += "\r\n";
  r += body;
  return r;
}

}  // namespace latchkey::testing
