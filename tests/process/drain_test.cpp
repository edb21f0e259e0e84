// The executable's stop: at once on SIGTERM and SIGINT without DRAIN_SECONDS,
// a drain with it; readiness on the metrics address, and systemd's
// notification socket.
#include <sys/socket.h>
#include <sys/un.h>

#include <csignal>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "process/process.hpp"
#include "support.hpp"

namespace latchkey {
namespace {

using namespace std::chrono_literals;
using testing::Client;
using testing::Env;
using testing::Process;
using testing::serviceSettings;

const std::string& kLoginBody = testing::kServiceLoginForm;

// The returned text starts with the started line itself, so a test that expects nothing more
// compares with that one line. Output that lacks the line comes back whole, and a failed
// comparison then shows all of it.
std::string afterStarted(const std::string& out) {
  const std::size_t at = out.find("\u21e8 http server started on [::]:1323\n");
  return at == std::string::npos ? out : out.substr(at);
}

// The signals that process `pid` catches, from its SigCgt mask.
unsigned long long caughtSignals(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  // The mask follows the seven characters of the label as a hexadecimal number; stoull skips the
  // tab before it.
  while (std::getline(in, line))
    if (line.starts_with("SigCgt:")) return std::stoull(line.substr(7), nullptr, 16);
  // A process whose status cannot be read counts as catching nothing.
  return 0;
}

bool catches(pid_t pid, int signal) {
  // Signal n is bit n - 1 of the mask: SIGINT (2) is 0x2 and SIGTERM (15) is 0x4000.
  return (caughtSignals(pid) >> (signal - 1)) & 1;
}

// Polls `done` until it holds; false after `timeout` (a bound on a hang only).
template <class Done>
bool eventually(Done done, std::chrono::milliseconds timeout = 5s) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    if (done()) return true;
    std::this_thread::sleep_for(2ms);
  }
  // One last look, for a condition that came true during the final sleep.
  return done();
}

// A service with its started line written, and SIGTERM or SIGINT sent on request.
class Service {
 public:
  explicit Service(Env env) : process_(LATCHKEY_BINARY, serviceSettings(std::move(env))) {
    // Waiting here lets a test connect to port 1323 as soon as it has a Service. It is an EXPECT
    // because a constructor cannot use ASSERT, so a test goes on after a failed start.
    EXPECT_TRUE(process_.waitForOutput("http server started on")) << process_.err();
  }
  Process& process() { return process_; }
  void signal(int sig) { ::kill(process_.pid(), sig); }
  // Signals and waits for the drain's first line.
  void startDrain(int sig = SIGTERM) {
    signal(sig);
    // Needs DRAIN_SECONDS in the settings: without it the signal ends the process and this line
    // never comes. Once it is out, the process has acted on the signal, and what a test checks
    // next is the drain.
    EXPECT_TRUE(process_.waitForOutput("http: drain on ")) << process_.out();
  }

 private:
  Process process_;
};

TEST(Drain, WithoutTheSettingASignalEndsTheServiceAtOnceAndSilently) {
  for (const int sig : {SIGTERM, SIGINT}) {
    SCOPED_TRACE(sig);
    Service service({});
    // With neither signal caught, the kernel's default action ends the process, which leaves it no
    // chance to log or to wait for connections.
    EXPECT_FALSE(catches(service.process().pid(), SIGTERM));
    EXPECT_FALSE(catches(service.process().pid(), SIGINT));
    // A request half sent does not hold it up.
    Client waiting(1323);
    ASSERT_TRUE(waiting.send("GET / HTTP/1.1\r\nHost: t"));
    service.signal(sig);
    // A death by signal is reported as 128 plus its number: 143 for SIGTERM, 130 for SIGINT.
    EXPECT_EQ(service.process().wait(2s), 128 + sig);
    EXPECT_EQ(afterStarted(service.process().out()), "\u21e8 http server started on [::]:1323\n");
    EXPECT_EQ(service.process().err(), "");
  }
}

TEST(Drain, RequestsBegunAreAnsweredWithConnectionCloseThenTheProcessExitsZero) {
  Service service(Env{{"DRAIN_SECONDS", "30"}});
  EXPECT_TRUE(catches(service.process().pid(), SIGTERM));
  EXPECT_TRUE(catches(service.process().pid(), SIGINT));
  // A kept connection whose next request has sent its head, not its body.
  Client slowBody(1323);
  ASSERT_TRUE(slowBody.send(testing::request("GET", "/")));
  ASSERT_EQ(slowBody.read()->status, 200);
  // Content-Length promises the whole form, but the body is held back until the drain is under
  // way, so this request stays unfinished across the signal.
  ASSERT_TRUE(
      slowBody.send("POST /login HTTP/1.1\r\nHost: t\r\n"
                    "Content-Type: application/x-www-form-urlencoded\r\n"
                    "Content-Length: " +
                    std::to_string(kLoginBody.size()) + "\r\n\r\n"));
  // A head that has begun arriving, and a kept connection that waits idle.
  Client slowHead(1323);
  // The head stops inside the name "Host"; the rest, "st: t" and the empty line, is sent during
  // the drain.
  ASSERT_TRUE(slowHead.send("GET / HTTP/1.1\r\nHo"));
  Client idle(1323);
  ASSERT_TRUE(idle.send(testing::request("GET", "/")));
  // Reading the answer leaves this connection with no request outstanding, which is what sets it
  // apart from the other two.
  ASSERT_EQ(idle.read()->status, 200);
  std::this_thread::sleep_for(50ms);  // both requests are being read

  service.startDrain();
  // The idle connection goes at once, long before the 30 s bound, while the two with a request
  // begun stay open.
  EXPECT_TRUE(idle.closedByPeer());
  EXPECT_TRUE(eventually([] { return !testing::portAnswers(1323); }));

  ASSERT_TRUE(slowHead.send("st: t\r\n\r\n"));
  const auto head = slowHead.read();
  ASSERT_TRUE(head.has_value());
  EXPECT_EQ(head->status, 200);
  EXPECT_EQ(head->body, "Hello, World!");
  EXPECT_EQ(head->header("Connection"), "close");
  EXPECT_TRUE(slowHead.closedByPeer());
  // The process waits for the last connection.
  EXPECT_EQ(service.process().wait(100ms), -1);

  ASSERT_TRUE(slowBody.send(kLoginBody));
  const auto login = slowBody.read();
  ASSERT_TRUE(login.has_value());
  EXPECT_EQ(login->status, 200);
  EXPECT_NE(login->body.find("access_token"), std::string::npos);
  EXPECT_EQ(login->header("Connection"), "close");
  EXPECT_TRUE(slowBody.closedByPeer());
  EXPECT_EQ(service.process().wait(5s), 0);

  // One line at the start and one at the end, in the plain log format.
  std::istringstream lines(afterStarted(service.process().out()));
  std::string line;
  std::vector<std::string> logged;
  while (std::getline(lines, line)) logged.push_back(line);
  // The started line and the drain's two. An ASSERT, since the indexing below needs all three.
  ASSERT_EQ(logged.size(), 3u) << service.process().out();
  // The three are slowBody, slowHead and idle: the count is taken before the idle connection is
  // closed.
  EXPECT_EQ(logged[1],
            "http: drain on SIGTERM: no new connections; 3 connections open, closed within 30 s");
  // The time taken differs from run to run, so only the text on either side of it is compared.
  EXPECT_TRUE(logged[2].starts_with("http: drained after ")) << logged[2];
  EXPECT_TRUE(logged[2].ends_with(" ms: no connection left")) << logged[2];
  EXPECT_EQ(service.process().err(), "");
}

TEST(Drain, TheBoundClosesWhatIsLeftAndTheProcessExitsZero) {
  Service service(Env{{"DRAIN_SECONDS", "1"}});
  Client never(1323);
  // The empty line that ends a head is never sent, so only the bound can end this connection.
  ASSERT_TRUE(never.send("GET / HTTP/1.1\r\nHost: t\r\n"));
  std::this_thread::sleep_for(50ms);
  service.startDrain(SIGINT);
  // Cutting off a request at the bound still counts as an orderly end, unlike a second signal.
  EXPECT_EQ(service.process().wait(5s), 0);
  EXPECT_TRUE(never.closedByPeer());
  EXPECT_NE(service.process().out().find(
                "http: drain bound of 1 s reached: 1 connection closed unfinished\n"),
            std::string::npos)
      << service.process().out();
}

TEST(Drain, ASecondSignalEndsTheProcessAtOnce) {
  const struct {
    int first, second;
  } cases[] = {{SIGTERM, SIGTERM}, {SIGINT, SIGTERM}, {SIGTERM, SIGINT}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.first) + " then " + std::to_string(c.second));
    // With a bound of 60 s, an end within 2 s can only come from the second signal.
    Service service(Env{{"DRAIN_SECONDS", "60"}});
    Client never(1323);
    // An unfinished request keeps the drain from ending by itself, with status 0, before the
    // second signal arrives.
    ASSERT_TRUE(never.send("GET / HTTP/1.1\r\n"));
    std::this_thread::sleep_for(50ms);
    // The drain's line must be seen before the second signal goes out: two pending signals of the
    // same number merge into one, and the process would see a single SIGTERM.
    service.startDrain(c.first);
    service.signal(c.second);
    // The status names the second signal, not the first: SIGTERM then SIGINT gives 130.
    EXPECT_EQ(service.process().wait(2s), 128 + c.second);
  }
}

// The port of the metrics server that the started lines name.
std::uint16_t metricsPort(const std::string& out) {
  const std::string prefix = "metrics server started on 127.0.0.1:";
  const std::size_t at = out.find(prefix);
  // stoul stops at the first character that is not a digit, so the text after the port does no
  // harm. A missing line gives 0, which the caller rejects.
  return at == std::string::npos
             ? 0
             : static_cast<std::uint16_t>(std::stoul(out.substr(at + prefix.size())));
}

TEST(Drain, ReadinessTurnsAtTheSignalWhileLivenessStays) {
  Service service(Env{{"DRAIN_SECONDS", "30"}, {"METRICS_ADDRESS", "127.0.0.1:0"}});
  // Service waits only for the http server's line, so the metrics line needs a wait of its own
  // before the port is read from it. The setting asks for port 0, and the kernel picks a free one.
  ASSERT_TRUE(service.process().waitForOutput("metrics server started"));
  const std::uint16_t port = metricsPort(service.process().out());
  ASSERT_NE(port, 0);
  const auto ask = [port](const char* method, const char* path) {
    // The last argument marks HEAD, whose answer has no body even where its headers give a length.
    return testing::roundTrip(port, testing::request(method, path), std::string(method) == "HEAD");
  };
  // A null body is not compared, while an empty one must match: the HEAD answers have to come
  // without a body.
  const struct {
    const char* method;
    const char* path;
    int status;
    const char* body;
  } before[] = {{"GET", "/readyz", 200, "ready"},   {"GET", "/livez", 200, "live"},
                {"HEAD", "/readyz", 200, ""},       {"HEAD", "/livez", 200, ""},
                {"POST", "/readyz", 405, nullptr},  {"DELETE", "/livez", 405, nullptr},
                {"HEAD", "/metrics", 405, nullptr}, {"GET", "/ready", 404, nullptr}};
  for (const auto& c : before) {
    SCOPED_TRACE(std::string(c.method) + " " + c.path);
    const auto r = ask(c.method, c.path);
    EXPECT_EQ(r.status, c.status);
    if (c.body) {
      EXPECT_EQ(r.body, c.body);
    }
    if (c.status == 200 && std::string(c.method) == "GET") {
      EXPECT_EQ(r.header("Content-Type"), "text/plain; charset=UTF-8");
    }
  }
  // The service's own port has none of them.
  EXPECT_EQ(testing::roundTrip(1323, testing::request("GET", "/readyz")).status, 404);
  EXPECT_EQ(testing::roundTrip(1323, testing::request("GET", "/livez")).status, 404);

  // This unfinished request keeps the drain open while the questions below are asked. It is on the
  // heap so that the test can close it midway.
  auto holding = std::make_unique<Client>(1323);
  ASSERT_TRUE(holding->send("GET / HTTP/1.1\r\n"));
  std::this_thread::sleep_for(50ms);
  service.startDrain();
  const auto ready = ask("GET", "/readyz");
  EXPECT_EQ(ready.status, 503);
  EXPECT_EQ(ready.body, "draining");
  EXPECT_EQ(ask("HEAD", "/readyz").status, 503);
  EXPECT_EQ(ask("GET", "/livez").status, 200);
  EXPECT_EQ(ask("GET", "/metrics").status, 200);
  // Closing the last connection ends the drain, well short of its 30 s.
  holding.reset();
  EXPECT_EQ(service.process().wait(5s), 0);
}

// A datagram socket at a path or an abstract name, as systemd's NOTIFY_SOCKET.
class NotifySocket {
 public:
  explicit NotifySocket(bool abstract) {
    fd_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    name_ = (abstract ? "@latchkey-notify-" : "/tmp/latchkey-notify-") + std::to_string(::getpid());
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // copy() writes no terminator; the zeroed address supplies it.
    name_.copy(address.sun_path, name_.size());
    // The environment variable spells an abstract name with a leading '@', but the kernel wants a
    // zero byte there. name_ keeps the '@' for the service's settings.
    if (abstract) address.sun_path[0] = '\0';
    // bind fails on a path that exists, such as one left by a run that was cut short.
    if (!abstract) ::unlink(name_.c_str());
    // The length must end with the name, since every byte counts in an abstract one, trailing
    // zeros included. With "@latchkey-notify-1234" it is 2 + 21 = 23.
    const auto size = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + name_.size());
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&address), size), 0);
    timeval tv{10, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  }
  ~NotifySocket() {
    ::close(fd_);
    // An abstract name disappears with its socket; a path stays until it is unlinked.
    if (name_[0] == '/') ::unlink(name_.c_str());
  }
  const std::string& name() const { return name_; }
  // The next datagram; empty after the time-out.
  std::string next() {
    char buffer[256];
    // A datagram arrives as one unit, so two notifications sent close together are still read one
    // by one.
    const ssize_t n = ::recv(fd_, buffer, sizeof buffer, 0);
    return n > 0 ? std::string(buffer, static_cast<std::size_t>(n)) : std::string();
  }

 private:
  int fd_ = -1;
  std::string name_;
};

TEST(Drain, SystemdIsToldOnceTheServiceAnswersAndWhenItDrains) {
  for (const bool abstract : {false, true}) {
    SCOPED_TRACE(abstract ? "abstract name" : "path");
    NotifySocket notify(abstract);
    // A plain Process, as Service would wait for the started line first and the order of the
    // notification would go untested.
    Process p(LATCHKEY_BINARY,
              serviceSettings({{"NOTIFY_SOCKET", notify.name()}, {"DRAIN_SECONDS", "5"}}));
    EXPECT_EQ(notify.next(), "READY=1");
    // Told only once the port answers and the started line is out.
    EXPECT_TRUE(testing::portAnswers(1323));
    EXPECT_NE(p.out().find("http server started on"), std::string::npos);
    ::kill(p.pid(), SIGTERM);
    // This is the very next datagram, so a second READY=1 would fail here.
    EXPECT_EQ(notify.next(), "STOPPING=1");
    EXPECT_EQ(p.wait(5s), 0);
  }
}

TEST(Drain, AMalformedDrainSettingIsASettingsError) {
  // 0 and 3601 lie just outside the range; the others are signs, a fraction, spaces, a unit, a
  // word and a number too large for 32 bits.
  const char* bad[] = {"0", "3601", "-5", "+5", "1.5", " 5", "5 ", "5s", "ten", "99999999999999"};
  for (const char* value : bad) {
    SCOPED_TRACE(value);
    // A normal start and a --check must refuse the value alike, with status 2 and before any
    // output.
    for (const bool check : {false, true}) {
      Process p(LATCHKEY_BINARY, serviceSettings({{"DRAIN_SECONDS", value}}),
                check ? std::vector<std::string>{"--check"} : std::vector<std::string>{});
      EXPECT_EQ(p.wait(), 2);
      EXPECT_EQ(p.out(), "");
      // Named, and the value not repeated.
      EXPECT_EQ(p.err(),
                "latchkey: the setting DRAIN_SECONDS is not a whole number of seconds from 1 to "
                "3600 (the value is not repeated here)\n");
    }
  }
  for (const char* value : {"1", "3600", ""}) {
    SCOPED_TRACE(value);
    Process p(LATCHKEY_BINARY, serviceSettings({{"DRAIN_SECONDS", value}}), {"--check"});
    EXPECT_EQ(p.wait(), 0) << p.err();
  }
  EXPECT_FALSE(testing::portAnswers(1323));
}

}  // namespace
}  // namespace latchkey
