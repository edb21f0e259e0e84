// The access log of the running service: a line per answered request, of
// every kind, refusals among them, and serving that never waits for it.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/json.hpp>

#include <atomic>
#include <csignal>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "process/process.hpp"
#include "support.hpp"

namespace latchkey::testing {
namespace {

constexpr std::uint16_t kPort = 1323;
const std::string kForm = "Content-Type: application/x-www-form-urlencoded";

// Sends one request on a connection of its own; the answer's status.
int send(const std::string& raw) {
  Client c(kPort);
  c.send(raw);
  const int status = c.read().value_or(Response{}).status;
  c.reset();
  return status;
}

// The lines of `text`, each parsed as a JSON object (null where one is not).
std::vector<boost::json::value> accessLines(const std::string& text) {
  std::vector<boost::json::value> lines;
  for (std::size_t at = 0, end; (end = text.find('\n', at)) != std::string::npos; at = end + 1) {
    boost::system::error_code ec;
    boost::json::value v = boost::json::parse(text.substr(at, end - at), ec);
    lines.push_back(ec || !v.is_object() ? boost::json::value() : v);
  }
  return lines;
}

// Whether the port takes a connection within ten seconds.
bool listening() {
  for (int tries = 0; tries < 100; ++tries) {
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(kPort);
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const bool ok = connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) == 0;
    close(fd);
    if (ok) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return false;
}

// Fills the pipe whose write end is `writeEnd` with copies of `page`, through
// a non-blocking descriptor of its own; that descriptor, or -1.
int fillPipe(int writeEnd, const std::string& page) {
  const int filler = open(("/proc/self/fd/" + std::to_string(writeEnd)).c_str(),
                          O_WRONLY | O_NONBLOCK | O_CLOEXEC);
  if (filler < 0) return -1;
  while (write(filler, page.data(), page.size()) > 0) {
  }
  return filler;
}

std::string field(const boost::json::value& line, const char* name) {
  const auto* v = line.is_object() ? line.as_object().if_contains(name) : nullptr;
  if (!v) return "-";
  return v->is_string() ? std::string(v->as_string()) : boost::json::serialize(*v);
}

TEST(AccessLog, WritesOneLinePerRequestOfEachKind) {
  Process service(LATCHKEY_BINARY, serviceSettings({{"ACCESS_LOG", "stderr"}}));
  ASSERT_TRUE(service.waitForOutput("started on")) << service.out() << service.err();
  struct Case {
    std::string raw;
    int status;
    std::string method, route, outcome;
  };
  const Case cases[] = {
      {request("GET", "/"), 200, "GET", "/", "-"},
      {request("POST", "/login", {kForm}, kServiceLoginForm), 200, "POST", "/login", "issued"},
      {request("POST", "/login", {kForm}, "username=jon&password=x"), 401, "POST", "/login",
       "wrong_password"},
      {request("POST", "/login", {kForm}, "username=bob&password=x"), 401, "POST", "/login",
       "unknown_user"},
      {request("GET", "/private"), 400, "GET", "/private", "missing"},
      {request("GET", "/admin", {"Authorization: Bearer a.b.c"}), 401, "GET", "/admin",
       "header_encoding"},
      {request("POST", "/token", {"Content-Type: application/json"}, "{}"), 500, "POST", "/token",
       "segments"},
      {request("GET", "/nowhere?secret=1"), 404, "GET", "unmatched", "-"},
      {request("PUT", "/"), 405, "PUT", "/", "-"},
      {request("BREW", "/"), 405, "other", "/", "-"},
      // A 1 MiB path, then refusals of the HTTP layer: control bytes, framing.
      {request("GET", "/" + std::string(1 << 20, 'a')), 404, "GET", "unmatched", "-"},
      {"GET /\x01\x1b[31m HTTP/1.1\r\nHost: t\r\n\r\n", 400, "other", "unmatched", "-"},
      {"GET / HTTP/1.1\r\n\r\n", 400, "other", "unmatched", "-"},
      {request("POST", "/login", {"Transfer-Encoding: gzip, chunked"}), 501, "other", "unmatched",
       "-"},
  };
  for (const Case& c : cases) ASSERT_EQ(send(c.raw), c.status) << c.raw.substr(0, 60);
  // A line is written after its answer is sent, by the log's own thread: the
  // last ones may still be on their way when the client has its answer.
  for (int tries = 0; tries < 1000 && accessLines(service.err()).size() < std::size(cases); ++tries)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  service.kill();
  const std::vector<boost::json::value> lines = accessLines(service.err());
  ASSERT_EQ(lines.size(), std::size(cases)) << service.err();
  // Each request came on a connection of its own, which any event loop may
  // have served, and loops hand their lines over independently: a line may
  // come out ahead of the line of a request answered just before it. So the
  // lines are matched to the cases as a whole, not one by one in order.
  const auto key = [](const std::string& status, const std::string& method,
                      const std::string& route, const std::string& outcome) {
    return status + " " + method + " " + route + " " + outcome;
  };
  std::multiset<std::string> expected, logged;
  for (const Case& c : cases)
    expected.insert(key(std::to_string(c.status), c.method, c.route, c.outcome));
  for (std::size_t i = 0; i < lines.size(); ++i) {
    const boost::json::value& line = lines[i];
    logged.insert(key(field(line, "status"), field(line, "method"), field(line, "route"),
                      field(line, "outcome")));
    EXPECT_NE(field(line, "peer"), "-") << i;
    EXPECT_NE(field(line, "micros"), "-") << i;
    EXPECT_NE(field(line, "bytes"), "0") << i;
  }
  EXPECT_EQ(logged, expected) << service.err();
  EXPECT_LT(service.err().size(), 4096u) << "a line holds what the client sent";
}

// Many clients at once: every line that reaches the log is whole.
TEST(AccessLog, LinesStayWholeUnderLoad) {
  Process service(LATCHKEY_BINARY, serviceSettings({{"ACCESS_LOG", "stdout"}}));
  ASSERT_TRUE(service.waitForOutput("started on")) << service.out() << service.err();
  constexpr int kClients = 8, kRequests = 200;
  std::atomic<int> answered{0};
  std::vector<std::thread> clients;
  for (int t = 0; t < kClients; ++t)
    clients.emplace_back([&] {
      Client c(kPort);
      for (int i = 0; i < kRequests; ++i) {
        c.send(request("POST", "/login", {kForm}, kServiceLoginForm));
        answered += c.read().value_or(Response{}).status == 200;
      }
    });
  for (std::thread& t : clients) t.join();
  EXPECT_EQ(answered, kClients * kRequests);
  service.kill();
  const std::string out = service.out();
  const std::string body = out.substr(out.find('\n', out.find("started on")) + 1);
  const std::vector<boost::json::value> lines = accessLines(body);
  EXPECT_GT(lines.size(), 0u);
  EXPECT_LE(lines.size(), static_cast<std::size_t>(kClients * kRequests));
  for (const boost::json::value& line : lines)
    ASSERT_EQ(field(line, "outcome"), "issued") << body.substr(0, 2000);
  EXPECT_TRUE(body.ends_with("\n"));
}

// Standard output a pipe that takes nothing more: every request is still
// answered, and the lines beyond the queue's bound (600 lines are more than
// its 64 KiB) are dropped and counted.
TEST(AccessLog, AFullStandardOutputLeavesTheServiceServing) {
  int fds[2];
  ASSERT_EQ(pipe2(fds, O_CLOEXEC), 0);
  const int filler = fillPipe(fds[1], std::string(4096, 'f'));
  ASSERT_GE(filler, 0);
  while (write(filler, "f", 1) > 0) {
  }
  Process service(
      LATCHKEY_BINARY,
      serviceSettings({{"ACCESS_LOG", "stdout"}, {"METRICS_ADDRESS", "127.0.0.1:9323"}}), {},
      std::nullopt, Standard{.out = fds[1]});
  close(fds[1]);
  // The banner and started line each wait out their bound; then it listens.
  ASSERT_TRUE(listening()) << "never listened";
  int answered = 0;
  for (int i = 0; i < 600; ++i) answered += send(request("GET", "/")) == 200;
  EXPECT_EQ(answered, 600);
  // The lines it dropped are counted.
  Client scrape(9323);
  scrape.send(request("GET", "/metrics"));
  const std::string metrics = scrape.read().value_or(Response{}).body;
  const std::string dropped = "\nlatchkey_access_log_dropped_lines_total ";
  const std::size_t at = metrics.find(dropped);
  ASSERT_NE(at, std::string::npos) << metrics;
  EXPECT_GT(std::stoull(metrics.substr(at + dropped.size())), 0u);
  EXPECT_FALSE(service.exited());
  service.kill();
  close(filler);
  close(fds[0]);
}

// A drain that ends while the access log's descriptor takes nothing (a pipe
// full, its reader not reading until the drain has ended): the process waits
// for the lines to go out before it exits. Lines of requests on several
// connections are all there and whole, one begun before the signal and
// answered during the drain among them.
TEST(AccessLog, EveryLineIsOutWhenADrainEnds) {
  int fds[2];
  ASSERT_EQ(pipe2(fds, O_CLOEXEC), 0);
  const int filler = fillPipe(fds[1], std::string(4095, 'f') + "\n");
  ASSERT_GE(filler, 0);
  close(filler);
  Process service(LATCHKEY_BINARY,
                  serviceSettings({{"ACCESS_LOG", "stderr"}, {"DRAIN_SECONDS", "10"}}), {},
                  std::nullopt, Standard{.err = fds[1]});
  close(fds[1]);
  ASSERT_TRUE(service.waitForOutput("started on")) << service.out();
  constexpr int kClients = 8, kEach = 2;
  std::vector<std::unique_ptr<Client>> clients;
  for (int t = 0; t < kClients; ++t) {
    clients.push_back(std::make_unique<Client>(kPort));
    for (int i = 0; i < kEach; ++i) {
      clients.back()->send(request("GET", "/"));
      ASSERT_EQ(clients.back()->read().value_or(Response{}).status, 200);
    }
  }
  const std::string login = request("POST", "/login", {kForm}, kServiceLoginForm);
  Client begun(kPort);
  begun.send(login.substr(0, login.size() - 4));
  ASSERT_EQ(::kill(service.pid(), SIGTERM), 0);
  ASSERT_TRUE(service.waitForOutput("drain on SIGTERM")) << service.out();
  begun.send(login.substr(login.size() - 4));
  EXPECT_EQ(begun.read().value_or(Response{}).status, 200);
  ASSERT_TRUE(service.waitForOutput("drained after")) << service.out();

  std::string out;
  char buf[65536];
  for (ssize_t n; (n = read(fds[0], buf, sizeof buf)) > 0;) out.append(buf, n);
  close(fds[0]);
  EXPECT_EQ(service.wait(std::chrono::seconds(5)), 0);
  std::size_t lines = 0, logins = 0;
  for (std::size_t at = 0, end; (end = out.find('\n', at)) != std::string::npos; at = end + 1) {
    if (out[at] == 'f') continue;
    const std::vector<boost::json::value> line = accessLines(out.substr(at, end + 1 - at));
    ASSERT_EQ(line.size(), 1u);
    ASSERT_TRUE(line[0].is_object()) << "a line not whole: " << out.substr(at, end - at);
    logins += field(line[0], "route") == "/login";
    ++lines;
  }
  EXPECT_EQ(lines, kClients * kEach + 1u)
      << out.substr(out.find('{') == std::string::npos ? 0 : out.find('{'));
  EXPECT_EQ(logins, 1u);
}

}  // namespace
}  // namespace latchkey::testing
