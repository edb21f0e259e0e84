// The access log of several event loops in one process: each loop gathers
// its lines and hands them to the log in batches, which the log's writer
// thread puts out.
#include <unistd.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/json.hpp>

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "http/access.hpp"
#include "support.hpp"

namespace latchkey::http {
namespace {

using testing::Client;
using testing::request;

// Logs every request of the test's servers to a file of its own, for as long
// as it lives.
class AccessLogFile {
 public:
  AccessLogFile() : file_(std::tmpfile()), log_(fileno(file_), false, "access") {
    accessLog = &log_;
  }
  ~AccessLogFile() {
    accessLog = nullptr;
    std::fclose(file_);
  }
  Logger& log() { return log_; }
  // What the log's writer has written on its own, without a flush.
  std::string written() const {
    std::string out;
    char buf[4096];
    for (ssize_t n;
         (n = ::pread(fileno(file_), buf, sizeof buf, static_cast<off_t>(out.size()))) > 0;)
      out.append(buf, static_cast<std::size_t>(n));
    return out;
  }
  // Everything written so far, once the log has written what it holds. Read
  // with pread, which leaves the descriptor's offset alone: the log's writer
  // may still be writing at it (a rewind would have it write over the start).
  std::string text() {
    log_.flush();
    return written();
  }

 private:
  std::FILE* file_;
  Logger log_;
};

// Many clients, each sending its requests ten at a time on a connection of
// its own, so that each loop's rounds gather several lines, which arrive
// without waiting for more requests. Then a request
// whose handler stops its own loop, which leaves that request's line in the
// loop's batch, the hand-off posted for it never run: it is handed over as
// the loop stops. All the lines (fewer
// bytes than the log's queue holds, so none is dropped) arrive whole.
TEST(AccessBatches, LinesOfSeveralLoopsArriveWholeAndNoneIsLeftAtStop) {
  AccessLogFile access;
  Router router;
  router.add("GET", "/", [](RequestContext& ctx) -> net::awaitable<Outcome> {
    co_return ctx.text(200, "Hello, World!");
  });
  router.add("GET", "/stop", [](RequestContext& ctx) -> net::awaitable<Outcome> {
    const auto executor = co_await net::this_coro::executor;
    static_cast<net::io_context&>(net::query(executor, net::execution::context)).stop();
    co_return ctx.text(200, "stopping");
  });
  constexpr int kClients = 8, kRounds = 4, kDepth = 10;
  {
    testing::TestServer server(router, 4);
    std::vector<std::thread> clients;
    for (int t = 0; t < kClients; ++t)
      clients.emplace_back([&] {
        Client c(server.port());
        std::string raw;
        for (int i = 0; i < kDepth; ++i) raw += request("GET", "/");
        for (int round = 0; round < kRounds; ++round) {
          ASSERT_TRUE(c.send(raw));
          for (int i = 0; i < kDepth; ++i) ASSERT_TRUE(c.read());
        }
      });
    for (std::thread& t : clients) t.join();
    // A busy loop's lines wait for its next rounds, a few milliseconds at
    // most: those of the last rounds arrive with no request after them.
    const std::size_t served = kClients * kRounds * kDepth;
    const auto guard = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (std::ranges::count(access.text(), '\n') < static_cast<std::ptrdiff_t>(served) &&
           std::chrono::steady_clock::now() < guard)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    EXPECT_EQ(std::ranges::count(access.text(), '\n'), static_cast<std::ptrdiff_t>(served))
        << "lines held back with no request after them";
    // Behind requests of its own round, so that its line is gathered, not
    // handed over at once as a line after a quiet spell is.
    Client last(server.port());
    std::string raw;
    for (int i = 0; i < kDepth; ++i) raw += request("GET", "/");
    ASSERT_TRUE(last.send(raw + request("GET", "/stop")));
    for (int i = 0; i <= kDepth; ++i) ASSERT_TRUE(last.read());
  }
  const std::string out = access.text();
  std::size_t lines = 0, stops = 0;
  for (std::size_t at = 0, end; (end = out.find('\n', at)) != std::string::npos; at = end + 1) {
    boost::system::error_code ec;
    const boost::json::value v = boost::json::parse(out.substr(at, end - at), ec);
    ASSERT_FALSE(ec) << "a line not whole: " << out.substr(at, end - at);
    const boost::json::object& line = v.as_object();
    EXPECT_EQ(line.at("status").as_int64(), 200);
    stops += line.at("route").as_string() == "/stop";
    ++lines;
  }
  EXPECT_TRUE(out.ends_with("\n"));
  EXPECT_EQ(access.log().dropped(), 0u);
  EXPECT_EQ(stops, 1u) << "the stopping request's line was lost";
  EXPECT_EQ(lines, (kClients * kRounds + 1u) * kDepth + 1u);
  EXPECT_LT(out.size(), kLineBacklog);
}

// Requests enough on one connection, sent together, to fill a batch and
// start another: the loop hands the full one over, then the rest as its
// round ends, both for the writer to gather. The writer puts every line out
// on its own, with no request and no flush after them.
TEST(AccessBatches, GatheredLinesAreOutWithNoRequestOrFlushAfterThem) {
  AccessLogFile access;
  Router router;
  router.add("GET", "/", [](RequestContext& ctx) -> net::awaitable<Outcome> {
    co_return ctx.text(200, "Hello, World!");
  });
  testing::TestServer server(router, 1);
  Client c(server.port());
  // The length of a line: the first one's, once it is out (it is written
  // after its answer is sent).
  ASSERT_TRUE(c.send(request("GET", "/")));
  ASSERT_TRUE(c.read());
  const auto guard = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (access.text().empty() && std::chrono::steady_clock::now() < guard)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  const std::size_t lineBytes = access.text().size();
  ASSERT_GT(lineBytes, 0u);
  // A batch and a half of lines.
  const std::size_t burst = kAccessBatchBytes * 3 / 2 / lineBytes;
  std::string raw;
  for (std::size_t i = 0; i < burst; ++i) raw += request("GET", "/");
  ASSERT_TRUE(c.send(raw));
  for (std::size_t i = 0; i < burst; ++i) ASSERT_TRUE(c.read());
  const auto want = static_cast<std::ptrdiff_t>(burst + 1);
  while (std::ranges::count(access.written(), '\n') < want &&
         std::chrono::steady_clock::now() < guard)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  EXPECT_EQ(std::ranges::count(access.written(), '\n'), want) << "gathered lines held back";
  EXPECT_EQ(access.log().dropped(), 0u);
}

}  // namespace
}  // namespace latchkey::http
