// Fair turns on one event loop: a connection that keeps its socket full
// (pipelined requests, a body being drained, answers read slowly) holds up
// neither a kept connection's next request nor a new connection. The
// measure is a count, not a time: how many of the flood's requests the
// server served between the moment the other request was sent and the
// moment it was served.
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "support.hpp"

namespace latchkey::http {
namespace {

using testing::Client;
using testing::request;

// The flood's requests served so far, and their count when /probe was served.
std::atomic<std::uint64_t> floodServed{0};
std::atomic<std::uint64_t> servedAtProbe{0};

Router fairnessRouter() {
  Router r;
  r.add("GET", "/flood", [](RequestContext& ctx) -> net::awaitable<Outcome> {
    floodServed.fetch_add(1);
    co_return ctx.text(200, "flood");
  });
  // Leaves its body unread: the connection reads and drops it before the next request.
  r.add("POST", "/flood", [](RequestContext& ctx) -> net::awaitable<Outcome> {
    floodServed.fetch_add(1);
    co_return ctx.text(200, "flood");
  });
  r.add("GET", "/large", [](RequestContext& ctx) -> net::awaitable<Outcome> {
    floodServed.fetch_add(1);
    co_return ctx.text(200, std::string(1024 * 1024, 'l'));
  });
  r.add("GET", "/probe", [](RequestContext& ctx) -> net::awaitable<Outcome> {
    servedAtProbe = floodServed.load();
    co_return ctx.text(200, "probe");
  });
  return r;
}

// One connection that sends `count` copies of `one` as fast as the socket
// takes them, from one thread, while another reads the answers: as fast as
// they come, or `slowly` (16 KiB a millisecond, through a small receive buffer).
class Flood {
 public:
  Flood(std::uint16_t port, std::string one, std::size_t count, bool slowly)
      : client_(port, slowly ? 4096 : 0), one_(std::move(one)), count_(count), slowly_(slowly) {
    sender_ = std::thread([this] { send(); });
    reader_ = std::thread([this] { read(); });
  }
  ~Flood() {
    ::shutdown(client_.fd(), SHUT_RDWR);
    sender_.join();
    reader_.join();
  }

 private:
  void send() {
    // Blocks of whole requests, about 64 KiB each.
    const std::size_t perBlock = std::max<std::size_t>(1, 65536 / one_.size());
    std::string block;
    for (std::size_t i = 0; i < perBlock; ++i) block += one_;
    for (std::size_t sent = 0; sent < count_; sent += perBlock) {
      const std::size_t n = std::min(perBlock, count_ - sent);
      if (!client_.send(std::string_view(block).substr(0, n * one_.size()))) return;
    }
  }
  void read() {
    std::vector<char> buf(slowly_ ? 16384 : 1 << 20);
    while (::recv(client_.fd(), buf.data(), buf.size(), 0) > 0)
      if (slowly_) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }

  Client client_;
  const std::string one_;
  const std::size_t count_;
  const bool slowly_;
  std::thread sender_;
  std::thread reader_;
};

struct FloodCase {
  const char* name;
  std::string request;
  std::size_t count;
  bool slowly;
  // The flood's requests served before the probe is sent.
  std::uint64_t warmUp;
  // The flood's requests that may be served between the probe's request and
  // its answer. A turn is 64 reads and requests, and the probe waits for at
  // most a few of the flood's turns (its readiness is seen at the loop's next
  // poll; a new connection is accepted at one and read at the next). A body
  // is drained in reads of the kept read buffer's size, many to a request;
  // answers read slowly wait for the client once the kernel's buffers are
  // full, a few answers of 1 MiB.
  std::uint64_t bound;
};

std::vector<FloodCase> floodCases() {
  const std::string body(512 * 1024, 'b');
  return {
      {"pipelined requests", request("GET", "/flood"), 100000, false, 1000, 400},
      {"bodies to drain",
       "POST /flood HTTP/1.1\r\nHost: t\r\nContent-Length: " + std::to_string(body.size()) +
           "\r\n\r\n" + body,
       200, false, 20, 8},
      {"answers read slowly", request("GET", "/large"), 100, true, 2, 8},
  };
}

// The probe is sent once the flood has been served for a while, and answered
// before the flood has been served much longer.
void expectProbeServedWithinBound(const FloodCase& flood, bool newConnection) {
  SCOPED_TRACE(std::string(flood.name) + (newConnection ? ", new connection" : ", kept one"));
  floodServed = 0;
  servedAtProbe = 0;
  const Router router = fairnessRouter();
  testing::TestServer server(router, 1);
  std::optional<Client> kept;
  if (!newConnection) {
    kept.emplace(server.port());
    ASSERT_TRUE(kept->send(request("GET", "/flood")));
    ASSERT_TRUE(kept->read());
  }
  const std::uint64_t before = floodServed;
  Flood flooding(server.port(), flood.request, flood.count, flood.slowly);
  const std::uint64_t started = before + flood.warmUp;
  for (auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
       floodServed < started && std::chrono::steady_clock::now() < deadline;)
    std::this_thread::yield();
  ASSERT_GE(floodServed.load(), started) << "the flood did not get going";

  std::optional<Client> fresh;
  Client& probe = newConnection ? fresh.emplace(server.port()) : *kept;
  const std::uint64_t sentAt = floodServed;
  ASSERT_TRUE(probe.send(request("GET", "/probe")));
  const auto answer = probe.read();
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->body, "probe");
  EXPECT_LE(servedAtProbe - sentAt, flood.bound) << "the flood's requests served before the probe";
}

TEST(Fairness, AFloodingConnectionHoldsUpNoOtherConnection) {
  for (const FloodCase& flood : floodCases())
    for (bool newConnection : {false, true}) expectProbeServedWithinBound(flood, newConnection);
}

}  // namespace
}  // namespace latchkey::http
