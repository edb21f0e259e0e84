// The executable under load and faults on loopback: many idle keep-alive
// connections, running out of file descriptors, clients that vanish, pipelined
// and slowly read answers, and uploads far larger than any bound. Every loop is
// bounded in count and time; the figures measured are printed for the record.
#include <poll.h>
#include <sched.h>
#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <boost/json.hpp>

#include "cpus.hpp"
#include "process/process.hpp"
#include "support.hpp"
#include "tokens.hpp"

namespace latchkey::testing {
namespace {

using namespace std::chrono_literals;
using SteadyClock = std::chrono::steady_clock;

constexpr std::uint16_t kPort = 1323;
const std::string& kKey = kServiceKey;
const std::string& kPassword = kServicePassword;
const std::string& kLoginBody = kServiceLoginForm;

// --- the service and what /proc tells of it

class RunningService {
 public:
  explicit RunningService(std::optional<rlim_t> openFiles = std::nullopt, Env env = {})
      : process_(LATCHKEY_BINARY, serviceSettings(std::move(env)), {}, openFiles) {}

  bool started() { return process_.waitForOutput("started on"); }

  Process& process() { return process_; }
  pid_t pid() const { return process_.pid(); }

  // Serves a few connections in turn, so that every thread has made the
  // descriptors it keeps for itself, and returns the count that then remains.
  std::size_t warmUp() {
    for (unsigned i = 0; i < 2 * usableCpus(); ++i) (void)roundTrip(kPort, request("GET", "/"));
    std::size_t last = openFds();
    for (int steady = 0, rounds = 0; steady < 5 && rounds < 250; ++rounds) {
      std::this_thread::sleep_for(20ms);
      std::size_t now = openFds();
      steady = now == last ? steady + 1 : 0;
      last = now;
    }
    return last;
  }

  // A "Name:  123 kB" line of /proc/<pid>/status, in KiB; -1 when absent.
  long statusKb(const std::string& name) const {
    std::string status = readFile("/proc/" + std::to_string(pid()) + "/status");
    std::size_t at = status.find("\n" + name + ":");
    if (at == std::string::npos) return -1;
    return std::strtol(status.c_str() + at + name.size() + 2, nullptr, 10);
  }
  double peakMiB() const { return statusKb("VmHWM") / 1024.0; }

  // User plus system time so far, in clock ticks.
  long cpuTicks() const {
    std::string stat = readFile("/proc/" + std::to_string(pid()) + "/stat");
    // Fields after the parenthesised command name; utime and stime are the
    // 14th and 15th of the whole line.
    std::istringstream rest(stat.substr(stat.rfind(')') + 2));
    std::string field;
    long utime = 0, stime = 0;
    for (int i = 3; i <= 15 && rest >> field; ++i) {
      if (i == 14) utime = std::stol(field);
      if (i == 15) stime = std::stol(field);
    }
    return utime + stime;
  }

  std::size_t openFds() const {
    std::error_code ec;
    std::size_t n = 0;
    for (auto it = std::filesystem::directory_iterator(fdDir(), ec);
         !ec && it != std::filesystem::directory_iterator(); it.increment(ec))
      ++n;
    return n;
  }

  // The descriptor limit that leaves the service `spare` descriptor numbers
  // free below it. A new descriptor takes the lowest free number, and the limit
  // bounds numbers, not the count: a descriptor inherited with a high number
  // takes none of the numbers below the limit.
  rlim_t limitLeaving(rlim_t spare) const {
    std::vector<int> taken;
    std::error_code ec;
    for (auto it = std::filesystem::directory_iterator(fdDir(), ec);
         !ec && it != std::filesystem::directory_iterator(); it.increment(ec))
      taken.push_back(std::atoi(it->path().filename().c_str()));
    std::sort(taken.begin(), taken.end());
    rlim_t limit = 0, free = 0;
    for (std::size_t next = 0; free < spare; ++limit) {
      if (next < taken.size() && taken[next] == static_cast<int>(limit))
        ++next;
      else
        ++free;
    }
    return limit;
  }

  // Sets the running service's descriptor limit, soft and hard.
  bool setOpenFileLimit(rlim_t limit) const {
    const rlimit rl{limit, limit};
    return ::prlimit(pid(), RLIMIT_NOFILE, &rl, nullptr) == 0;
  }

  // Each descriptor the service holds and what it refers to, a line each.
  std::string describeFds() const {
    std::string lines;
    std::error_code ec;
    for (auto it = std::filesystem::directory_iterator(fdDir(), ec);
         !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
      std::error_code linkEc;
      const auto target = std::filesystem::read_symlink(it->path(), linkEc);
      lines += it->path().filename().string() + " -> " + target.string() + "\n";
    }
    return lines;
  }

  // Waits until the service holds at most `fds` descriptors; false after `timeout`.
  bool settlesAt(std::size_t fds, std::chrono::milliseconds timeout = 10s) const {
    auto deadline = SteadyClock::now() + timeout;
    while (openFds() > fds) {
      if (SteadyClock::now() > deadline) return false;
      std::this_thread::sleep_for(10ms);
    }
    return true;
  }

 private:
  std::string fdDir() const { return "/proc/" + std::to_string(pid()) + "/fd"; }

  Process process_;
};

// Raises this process's descriptor limit to at least `want`; false if it cannot.
bool raiseOpenFileLimit(rlim_t want) {
  rlimit rl{};
  if (getrlimit(RLIMIT_NOFILE, &rl) != 0) return false;
  if (rl.rlim_cur >= want) return true;
  // Raising the hard limit takes privilege; the soft one may go up to it.
  rlimit raised{want, std::max(want, rl.rlim_max)};
  return setrlimit(RLIMIT_NOFILE, &raised) == 0;
}

// --- requests and the checks of their answers

std::string loginRequest() {
  return request("POST", "/login", {"Content-Type: application/x-www-form-urlencoded"}, kLoginBody);
}

std::string bearerRequest(const std::string& path, const std::string& token) {
  return request("GET", path, {"Authorization: Bearer " + token});
}

std::string refreshRequest(const std::string& token) {
  return request("POST", "/token", {"Content-Type: application/json"},
                 R"({"refresh_token":")" + token + R"("})");
}

// The pair of a 200 answer; empty texts for anything else.
TokenPair pairOf(const std::optional<Response>& r) {
  TokenPair p;
  if (!r || r->status != 200) return p;
  boost::system::error_code ec;
  auto v = boost::json::parse(r->body, ec);
  if (ec || !v.is_object()) return p;
  const auto& o = v.as_object();
  if (auto* a = o.if_contains("access_token"); a && a->is_string())
    p.access_token = std::string(a->as_string());
  if (auto* b = o.if_contains("refresh_token"); b && b->is_string())
    p.refresh_token = std::string(b->as_string());
  return p;
}

bool isHello(const std::optional<Response>& r) {
  return r && r->status == 200 && r->body == "Hello, World!";
}

// One round of every endpoint on one keep-alive connection; true when every
// answer is the right one.
bool allEndpointsAnswer() {
  Client c(kPort);
  c.send(loginRequest());
  TokenPair pair = pairOf(c.read());
  if (pair.access_token.empty() || pair.refresh_token.empty()) return false;
  c.send(bearerRequest("/admin", pair.access_token));
  auto admin = c.read();
  if (!admin || admin->status != 200 || admin->body != "Welcome Jon Doe!") return false;
  c.send(refreshRequest(pair.refresh_token));
  if (pairOf(c.read()).access_token.empty()) return false;
  c.send(request("GET", "/nothing"));
  auto missing = c.read();
  if (!missing || missing->status != 404) return false;
  c.send(request("GET", "/"));
  return isHello(c.read());
}

// Runs allEndpointsAnswer() `rounds` times on each of `threads` threads, stopping
// early at `deadline`; returns the rounds that failed and counts those run.
int busyClients(int threads, int rounds, SteadyClock::time_point deadline, int& ran) {
  std::atomic<int> failed{0}, done{0};
  std::vector<std::thread> workers;
  for (int t = 0; t < threads; ++t)
    workers.emplace_back([&] {
      for (int i = 0; i < rounds && SteadyClock::now() < deadline; ++i) {
        if (!allEndpointsAnswer()) ++failed;
        ++done;
      }
    });
  for (auto& w : workers) w.join();
  ran = done;
  return failed;
}

// The fds among `clients` that have something to read (or have closed) within
// `timeout`.
std::vector<bool> readable(const std::vector<std::unique_ptr<Client>>& clients,
                           std::chrono::milliseconds timeout) {
  std::vector<pollfd> fds;
  for (auto& c : clients) fds.push_back({c->fd(), POLLIN, 0});
  std::vector<bool> ready(clients.size(), false);
  auto deadline = SteadyClock::now() + timeout;
  for (;;) {
    auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - SteadyClock::now());
    if (left.count() <= 0) break;
    int n = ::poll(fds.data(), fds.size(), static_cast<int>(left.count()));
    if (n <= 0) break;
    for (std::size_t i = 0; i < fds.size(); ++i)
      if (fds[i].revents) {
        ready[i] = true;
        fds[i].fd = -1;  // poll skips it from now on
      }
  }
  return ready;
}

// --- tests

TEST(Load, HoldsTenThousandKeepAliveConnections) {
  constexpr int kHeld = 10000;
  // Each side needs a descriptor per connection, plus some to spare.
  if (!raiseOpenFileLimit(kHeld + 512))
    GTEST_SKIP() << "cannot raise RLIMIT_NOFILE to " << kHeld + 512;
  RunningService service(kHeld + 512);
  ASSERT_TRUE(service.started()) << service.process().out() << service.process().err();
  const std::size_t baseline = service.warmUp();
  const auto deadline = SteadyClock::now() + 120s;

  std::vector<std::unique_ptr<Client>> held;
  held.reserve(kHeld);
  for (int i = 0; i < kHeld && SteadyClock::now() < deadline; ++i) {
    held.push_back(std::make_unique<Client>(kPort));
    held.back()->send(request("GET", "/"));
  }
  ASSERT_EQ(held.size(), static_cast<std::size_t>(kHeld));
  int greeted = 0;
  for (auto& c : held) greeted += isHello(c->read());
  EXPECT_EQ(greeted, kHeld);
  EXPECT_GE(service.openFds(), baseline + kHeld);

  // While they are all open, other clients get every endpoint right.
  int ran = 0;
  EXPECT_EQ(busyClients(4, 50, deadline, ran), 0);
  EXPECT_EQ(ran, 200);

  // And every held connection is still served, on the same connection.
  for (auto& c : held) c->send(request("GET", "/nothing"));
  int answered = 0;
  for (auto& c : held) {
    auto r = c->read();
    answered += r && r->status == 404;
  }
  EXPECT_EQ(answered, kHeld);
  std::printf(
      "held %d keep-alive connections; service: %zu descriptors, %.1f MiB resident, %.1f "
      "MiB peak\n",
      kHeld, service.openFds(), service.statusKb("VmRSS") / 1024.0, service.peakMiB());

  for (auto& c : held) c->reset();
  held.clear();
  EXPECT_TRUE(service.settlesAt(baseline)) << service.openFds() << " descriptors left";
  EXPECT_TRUE(allEndpointsAnswer());
}

TEST(Load, RunningOutOfDescriptorsBacksOffAndRecovers) {
  // Low enough to run out quickly; each of the service's threads takes a few
  // descriptors of its own.
  const rlim_t limit = 40 + 3 * usableCpus();
  RunningService service(limit);
  ASSERT_TRUE(service.started()) << service.process().out() << service.process().err();
  const std::size_t baseline = service.warmUp();
  ASSERT_LT(baseline + 4, limit);

  // More connections than the service can take: the kernel completes them all,
  // and the service accepts until it is out of descriptors.
  std::vector<std::unique_ptr<Client>> clients;
  for (rlim_t i = 0; i < limit + 20; ++i) {
    clients.push_back(std::make_unique<Client>(kPort));
    clients.back()->send(request("GET", "/"));
  }
  ASSERT_TRUE(service.process().waitForOutput(
      "http: accept error: too many open files; retrying in 5ms\n", 5s))
      << service.process().out();

  // The backoff: CPU use stays low while accepting keeps failing.
  const long ticksBefore = service.cpuTicks();
  const auto t0 = SteadyClock::now();
  std::this_thread::sleep_for(1500ms);
  const double seconds = std::chrono::duration<double>(SteadyClock::now() - t0).count();
  const double cpu = (service.cpuTicks() - ticksBefore) / static_cast<double>(sysconf(_SC_CLK_TCK));
  EXPECT_LT(cpu / seconds, 0.5);

  // Each wait doubles the one before, up to a second, and each is logged once;
  // an accept that succeeds in between (a descriptor came free) starts the
  // count afresh at 5 ms. The cap shows once a wait of a second follows
  // another (about 2.3 s in).
  std::regex line("http: accept error: too many open files; retrying in (\\d+)(ms|s)\n");
  auto loggedWaits = [&] {
    const std::string out = service.process().out();
    std::vector<long> waits;
    for (auto it = std::sregex_iterator(out.begin(), out.end(), line); it != std::sregex_iterator();
         ++it)
      waits.push_back(std::stol((*it)[1]) * ((*it)[2] == "s" ? 1000 : 1));
    return waits;
  };
  auto capped = [&] {
    const std::vector<long> waits = loggedWaits();
    for (std::size_t i = 1; i < waits.size(); ++i)
      if (waits[i] == 1000 && waits[i - 1] == 1000) return true;
    return false;
  };
  for (auto deadline = SteadyClock::now() + 8s; !capped() && SteadyClock::now() < deadline;)
    std::this_thread::sleep_for(20ms);
  EXPECT_TRUE(capped()) << service.process().out();
  const std::vector<long> waits = loggedWaits();
  ASSERT_GE(waits.size(), 10u);
  EXPECT_LE(waits.size(), 24u) << "logged " << waits.size() << " failures";
  for (std::size_t i = 0; i < waits.size(); ++i) {
    if (i == 0 || waits[i] != 5) {
      EXPECT_EQ(waits[i], i == 0 ? 5 : std::min(2 * waits[i - 1], 1000L)) << "wait " << i;
    }
  }
  std::printf("descriptor limit %ld: %.1f%% of a core while out of descriptors, %zu waits logged\n",
              static_cast<long>(limit), 100 * cpu / seconds, waits.size());

  // The connections accepted before the limit are served all along; the rest wait.
  auto ready = readable(clients, 500ms);
  std::size_t served = 0;
  Client* first = nullptr;
  for (std::size_t i = 0; i < clients.size(); ++i)
    if (ready[i] && isHello(clients[i]->read())) {
      ++served;
      if (!first) first = clients[i].get();
    }
  EXPECT_GT(served, 0u);
  EXPECT_LT(served, clients.size());
  ASSERT_NE(first, nullptr);
  first->send(request("GET", "/"));
  EXPECT_TRUE(isHello(first->read()));

  // Once the connections go, so do the descriptors, and the service takes new
  // connections up to its limit again.
  for (auto& c : clients) c->reset();
  clients.clear();
  EXPECT_TRUE(service.settlesAt(baseline)) << service.openFds() << " descriptors left";
  std::vector<std::unique_ptr<Client>> again;
  for (std::size_t i = 0; i + baseline + 4 < limit; ++i) {
    again.push_back(std::make_unique<Client>(kPort));
    again.back()->send(request("GET", "/"));
  }
  std::size_t greeted = 0;
  for (auto& c : again) greeted += isHello(c->read());
  EXPECT_EQ(greeted, again.size());
  EXPECT_TRUE(allEndpointsAnswer());
}

TEST(Load, RunningOutOfDescriptorsBeforeEveryThreadHasServed) {
  RunningService service;
  ASSERT_TRUE(service.started()) << service.process().out() << service.process().err();
  // Two descriptor numbers to spare, counted on the running service itself: the
  // connections run out of descriptors before the service has sent one to each
  // of its threads.
  const rlim_t limit = service.limitLeaving(2);
  ASSERT_TRUE(service.setOpenFileLimit(limit)) << std::strerror(errno);
  int exit = -1;
  auto alive = [&] {
    if (exit == -1) exit = service.process().wait(1ms);
    return exit == -1;
  };
  std::vector<std::unique_ptr<Client>> clients;
  for (unsigned i = 0; i < 2 * usableCpus() + 2 && alive(); ++i) {
    clients.push_back(std::make_unique<Client>(kPort));
    clients.back()->send(request("GET", "/"));
    std::this_thread::sleep_for(5ms);
  }
  EXPECT_TRUE(service.process().waitForOutput("http: accept error: too many open files", 5s))
      << service.process().out();
  for (auto& c : clients) c->reset();
  clients.clear();
  // Once they are gone it serves again.
  bool served = false;
  for (auto deadline = SteadyClock::now() + 10s;
       !served && alive() && SteadyClock::now() < deadline;) {
    Client c(kPort);
    c.setReadTimeout(1500ms);
    c.send(request("GET", "/"));
    served = isHello(c.read());
    c.reset();
  }
  EXPECT_TRUE(alive()) << "the service ended with status " << exit << ":\n"
                       << service.process().err();
  EXPECT_TRUE(served) << "descriptor limit " << limit << "; the service holds:\n"
                      << service.describeFds() << "its output:\n"
                      << service.process().out();
}

TEST(Load, ClientsThatVanishLeaveNothingBehind) {
  RunningService service;
  ASSERT_TRUE(service.started()) << service.process().out();
  const std::size_t baseline = service.warmUp();
  const std::string big = std::string(16 << 10, 'n');
  const std::string bigToken = makeToken(hs256Header(), R"({"name":")" + big + R"("})", kKey);

  // Requests cut off at every stage, each left both with an orderly close and
  // with a reset.
  const std::string multipart =
      "POST /login HTTP/1.1\r\nHost: t\r\nContent-Type: multipart/form-data; boundary=b\r\n"
      "Content-Length: 100000\r\n\r\n--b\r\nContent-Disposition: form-data; name=\"username\"\r\n"
      "\r\njon\r\n--b\r\nContent-Disposition: form-data; name=\"f\"; filename=\"x\"\r\n\r\nxxxx";
  const std::string cuts[] = {
      "GET / HT",
      "GET / HTTP/1.1\r\nHost: t\r\n",
      "POST /login HTTP/1.1\r\nHost: t\r\nContent-Type: application/x-www-form-urlencoded\r\n"
      "Content-Length: 1000\r\n\r\nusername=jon&pass",
      "POST /token HTTP/1.1\r\nHost: t\r\nContent-Type: application/json\r\n"
      "Transfer-Encoding: chunked\r\n\r\n40\r\n{\"refresh_token\":\"",
      multipart,
      "POST /token HTTP/1.1\r\nHost: t\r\nContent-Type: application/json\r\nContent-Length: 10\r\n"
      "Expect: 100-continue\r\n\r\n",
      "GET /private HTTP/1.1\r\nHost: t\r\nAuthorization: Bearer " + bigToken.substr(0, 5000),
  };
  for (bool abrupt : {false, true})
    for (const auto& cut : cuts) {
      Client c(kPort);
      c.send(cut);
      if (cut.find("Expect") != std::string::npos) {
        auto interim = c.read();
        EXPECT_TRUE(interim && interim->status == 100);
      }
      if (abrupt) c.reset();
    }

  // Answers cut off: as many requests for large answers as the socket takes
  // without waiting, one answer read, then the client is gone.
  std::string pipeline;
  for (int i = 0; i < 200; ++i) pipeline += bearerRequest("/private", bigToken);
  for (bool abrupt : {false, true}) {
    Client c(kPort, 4096);
    std::string_view rest = pipeline;
    ssize_t n;
    while (!rest.empty() &&
           (n = ::send(c.fd(), rest.data(), rest.size(), MSG_DONTWAIT | MSG_NOSIGNAL)) > 0)
      rest.remove_prefix(static_cast<std::size_t>(n));
    auto first = c.read();
    EXPECT_TRUE(first && first->status == 200 && first->body == "Welcome " + big + "!");
    if (abrupt) c.reset();
  }

  EXPECT_TRUE(allEndpointsAnswer());
  // Every one of those connections is closed on the service's side too.
  EXPECT_TRUE(service.settlesAt(baseline)) << service.openFds() << " descriptors left";
}

TEST(Load, PipelinedRequestsAreAnsweredInOrder) {
  RunningService service;
  ASSERT_TRUE(service.started()) << service.process().out();
  const TokenPair pair = pairOf(testing::roundTrip(kPort, loginRequest()));
  ASSERT_FALSE(pair.access_token.empty());

  // Every endpoint, over and over, in one write; the answers come back in order.
  std::string pipeline;
  constexpr int kRounds = 60;
  for (int i = 0; i < kRounds; ++i)
    pipeline += request("GET", "/") + loginRequest() +
                bearerRequest("/private", pair.access_token) + refreshRequest(pair.refresh_token) +
                request("GET", "/nothing") + request("HEAD", "/");
  Client c(kPort);
  c.send(pipeline);
  int right = 0;
  for (int i = 0; i < kRounds; ++i) {
    bool ok = isHello(c.read());
    ok = !pairOf(c.read()).access_token.empty() && ok;
    auto welcome = c.read();
    ok = welcome && welcome->body == "Welcome Jon Doe!" && ok;
    ok = !pairOf(c.read()).refresh_token.empty() && ok;
    auto missing = c.read();
    ok = missing && missing->status == 404 && ok;
    auto head = c.read(true);
    ok = head && head->status == 405 && ok;
    right += ok;
  }
  EXPECT_EQ(right, kRounds);
}

TEST(Load, ASlowReaderHoldsUpNoOneElse) {
  RunningService service;
  ASSERT_TRUE(service.started()) << service.process().out();
  // 16 KiB answers, far more of them than the socket buffers hold, so the
  // service has to wait on this connection while it serves the others.
  const std::string big = std::string(16 << 10, 'n');
  const std::string greeting = "Welcome " + big + "!";
  const std::string bigRequest =
      bearerRequest("/private", makeToken(hs256Header(), R"({"name":")" + big + R"("})", kKey));
  constexpr int kRequests = 1000;

  Client slow(kPort, 4096);
  std::thread sender([&] {
    for (int i = 0; i < kRequests; ++i)
      if (!slow.send(i % 2 ? request("GET", "/") : bigRequest)) return;
  });
  const auto deadline = SteadyClock::now() + 60s;
  int inOrder = 0, othersRight = 0, othersAsked = 0;
  for (int i = 0; i < kRequests && SteadyClock::now() < deadline; ++i) {
    auto r = slow.read();
    inOrder += i % 2 ? isHello(r) : r && r->body == greeting;
    std::this_thread::sleep_for(1ms);
    if (i % 100 == 50) {
      ++othersAsked;
      othersRight += allEndpointsAnswer();
    }
  }
  // Wakes the sender should the service have stopped reading.
  ::shutdown(slow.fd(), SHUT_RDWR);
  sender.join();
  EXPECT_EQ(inOrder, kRequests);
  EXPECT_EQ(othersRight, othersAsked);
}

// A request body made on the fly: literal pieces and long runs of a repeated
// block, so gigabytes can be sent without being held.
class StreamedBody {
 public:
  StreamedBody& text(std::string s) {
    pieces_.push_back({std::move(s), 0});
    return *this;
  }
  StreamedBody& repeat(std::string block, std::uint64_t length) {
    pieces_.push_back({std::move(block), length});
    return *this;
  }
  std::uint64_t size() const {
    std::uint64_t n = 0;
    for (auto& p : pieces_) n += p.length ? p.length : p.bytes.size();
    return n;
  }
  // Copies up to `n` bytes from `offset` into `out`; returns how many.
  std::size_t read(std::uint64_t offset, char* out, std::size_t n) const {
    std::size_t done = 0;
    for (auto& p : pieces_) {
      std::uint64_t len = p.length ? p.length : p.bytes.size();
      if (offset >= len) {
        offset -= len;
        continue;
      }
      while (done < n && offset < len) {
        std::size_t at = static_cast<std::size_t>(offset % p.bytes.size());
        std::size_t take = std::min<std::uint64_t>({n - done, p.bytes.size() - at, len - offset});
        std::memcpy(out + done, p.bytes.data() + at, take);
        done += take;
        offset += take;
      }
      offset = 0;
      if (done == n) break;
    }
    return done;
  }

 private:
  struct Piece {
    std::string bytes;
    std::uint64_t length;  // 0: `bytes` once; else `bytes` repeated to this length
  };
  std::vector<Piece> pieces_;
};

// Sends `head` and then the body, until all of it is sent or the service
// answers first (it may answer early and close); then reads the answer.
std::optional<Response> upload(Client& c, const std::string& head, const StreamedBody& body,
                               std::chrono::seconds timeout) {
  c.send(head);
  const auto deadline = SteadyClock::now() + timeout;
  std::vector<char> buf(256 << 10);
  std::uint64_t sent = 0;
  const std::uint64_t total = body.size();
  while (sent < total && SteadyClock::now() < deadline) {
    pollfd p{c.fd(), POLLIN | POLLOUT, 0};
    if (::poll(&p, 1, 1000) <= 0) continue;
    if (p.revents & (POLLIN | POLLERR | POLLHUP)) break;
    std::size_t n = body.read(sent, buf.data(), buf.size());
    ssize_t w = ::send(c.fd(), buf.data(), n, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (w < 0 && errno != EAGAIN && errno != EWOULDBLOCK) break;
    if (w > 0) sent += static_cast<std::uint64_t>(w);
  }
  c.setReadTimeout(30s);
  return c.read();
}

TEST(Load, HugeUploadsKeepMemoryBounded) {
  constexpr double kBoundMiB = 200;
  // Under AddressSanitizer freed memory waits in a quarantine of 256 MiB by
  // default, which would count as resident here; a small one keeps the figure
  // about the service's own buffers. Other builds ignore the setting.
  RunningService service(std::nullopt, {{"ASAN_OPTIONS", "quarantine_size_mb=8"}});
  ASSERT_TRUE(service.started()) << service.process().out();
  const double startMiB = service.peakMiB();

  // 1 GiB of file content between the two login fields: the file is counted and
  // dropped, the fields still log in, and the connection stays usable.
  const std::string boundary = "load-test-boundary-6a1f0c";
  std::string block(64 << 10, 'x');
  const std::string nearMiss = "\r\n--" + boundary.substr(0, boundary.size() - 1) + "#\r\n";
  for (std::size_t at = 1000; at + nearMiss.size() < block.size(); at += 9000)
    block.replace(at, nearMiss.size(), nearMiss);
  auto field = [&](const std::string& name, const std::string& value) {
    return "--" + boundary + "\r\nContent-Disposition: form-data; name=\"" + name + "\"\r\n\r\n" +
           value + "\r\n";
  };
  StreamedBody multipart;
  multipart.text(field("username", "jon"))
      .text("--" + boundary +
            "\r\nContent-Disposition: form-data; name=\"upload\"; filename=\"big.bin\"\r\n"
            "Content-Type: application/octet-stream\r\n\r\n")
      .repeat(block, std::uint64_t{1} << 30)
      .text("\r\n" + field("password", kPassword) + "--" + boundary + "--\r\n");
  {
    Client c(kPort);
    auto r = upload(c,
                    "POST /login HTTP/1.1\r\nHost: t\r\nContent-Type: multipart/form-data; "
                    "boundary=" +
                        boundary + "\r\nContent-Length: " + std::to_string(multipart.size()) +
                        "\r\n\r\n",
                    multipart, 150s);
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->status, 200) << r->body;
    EXPECT_FALSE(pairOf(r).access_token.empty());
    c.send(request("GET", "/"));
    EXPECT_TRUE(isHello(c.read()));
  }
  const double afterLoginMiB = service.peakMiB();

  // 200 MiB of JSON whose valid token comes first: over the bound for bodies
  // that are bound, so nothing is, and the token is never seen.
  const TokenPair pair = pairOf(testing::roundTrip(kPort, loginRequest()));
  ASSERT_FALSE(pair.refresh_token.empty());
  StreamedBody json;
  json.text(R"({"refresh_token":")" + pair.refresh_token + R"(","padding":")")
      .repeat(std::string(4096, 'p'), std::uint64_t{200} << 20)
      .text("\"}");
  {
    Client c(kPort);
    auto r = upload(c,
                    "POST /token HTTP/1.1\r\nHost: t\r\nContent-Type: application/json\r\n"
                    "Content-Length: " +
                        std::to_string(json.size()) + "\r\n\r\n",
                    json, 60s);
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->status, 500);
    EXPECT_EQ(r->body, R"({"message":"Internal Server Error"})");
    EXPECT_EQ(r->header("Connection"), "close");
    // The service closed first; a reset leaves no TIME_WAIT on port 1323.
    c.reset();
  }
  const double peak = service.peakMiB();
  std::printf(
      "service peak resident memory: %.1f MiB at start, %.1f MiB after 1 GiB multipart, "
      "%.1f MiB after 200 MiB JSON (bound %.0f MiB)\n",
      startMiB, afterLoginMiB, peak, kBoundMiB);
  EXPECT_LT(peak, kBoundMiB);
  EXPECT_TRUE(allEndpointsAnswer());
}

// --- memory given back after a burst

// Whether this build (and so the service's) runs under AddressSanitizer.
#if defined(__SANITIZE_ADDRESS__)
constexpr bool kAddressSanitizer = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
constexpr bool kAddressSanitizer = true;
#else
constexpr bool kAddressSanitizer = false;
#endif
#else
constexpr bool kAddressSanitizer = false;
#endif

// This process's CPU affinity narrowed to the first `n` CPUs it may use while
// the object lives: a service started meanwhile runs that many event loops,
// so each loop's share of a burst does not depend on the machine's size.
class FewerCpus {
 public:
  explicit FewerCpus(unsigned n) {
    if (sched_getaffinity(0, sizeof saved_, &saved_) != 0) return;
    cpu_set_t fewer;
    CPU_ZERO(&fewer);
    for (unsigned cpu = 0, taken = 0; cpu < CPU_SETSIZE && taken < n; ++cpu)
      if (CPU_ISSET(cpu, &saved_)) {
        CPU_SET(cpu, &fewer);
        ++taken;
      }
    narrowed_ = sched_setaffinity(0, sizeof fewer, &fewer) == 0;
  }
  ~FewerCpus() {
    if (narrowed_) sched_setaffinity(0, sizeof saved_, &saved_);
  }
  FewerCpus(const FewerCpus&) = delete;
  FewerCpus& operator=(const FewerCpus&) = delete;

 private:
  cpu_set_t saved_;
  bool narrowed_ = false;
};

// Sends `bytes` on every one of `clients`, a little to each in turn, so that
// the service reads from all of them at once; false if the deadline came first.
bool sendToAll(const std::vector<std::unique_ptr<Client>>& clients, std::string_view bytes,
               SteadyClock::time_point deadline) {
  std::vector<std::size_t> sent(clients.size(), 0);
  std::size_t done = 0;
  while (done < clients.size()) {
    if (SteadyClock::now() > deadline) return false;
    std::vector<pollfd> fds;
    std::vector<std::size_t> which;
    for (std::size_t i = 0; i < clients.size(); ++i)
      if (sent[i] < bytes.size()) {
        fds.push_back({clients[i]->fd(), POLLOUT, 0});
        which.push_back(i);
      }
    if (::poll(fds.data(), fds.size(), 100) <= 0) continue;
    for (std::size_t k = 0; k < fds.size(); ++k) {
      if (!(fds[k].revents & (POLLOUT | POLLERR | POLLHUP))) continue;
      const std::size_t i = which[k];
      const ssize_t n = ::send(fds[k].fd, bytes.data() + sent[i],
                               std::min<std::size_t>(bytes.size() - sent[i], 64 << 10),
                               MSG_NOSIGNAL | MSG_DONTWAIT);
      if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) return false;
      if (n > 0) sent[i] += static_cast<std::size_t>(n);
      if (sent[i] == bytes.size()) ++done;
    }
  }
  return true;
}

// Waits until the service's CPU time stays the same for 300 ms: it has read
// what was sent and waits for more.
void waitUntilIdle(const RunningService& service, SteadyClock::time_point deadline) {
  long last = service.cpuTicks();
  for (auto still = SteadyClock::now(); SteadyClock::now() < deadline;) {
    std::this_thread::sleep_for(50ms);
    const long now = service.cpuTicks();
    if (now != last) {
      last = now;
      still = SteadyClock::now();
    } else if (SteadyClock::now() - still > 300ms) {
      return;
    }
  }
}

// A burst: `clients` connections at once, each sent `first`, and once the
// service has read that from all of them, `rest`; each answer is then read
// when `status` is set, and the clients go.
struct Burst {
  const char* name;
  int clients;
  std::string first;
  std::string rest;
  int status;  // 0: no answer is awaited
};

// Plays `burst` on the service; false, with a failure, if it could not.
bool play(const RunningService& service, const Burst& burst, SteadyClock::time_point deadline) {
  std::vector<std::unique_ptr<Client>> clients;
  for (int i = 0; i < burst.clients; ++i) clients.push_back(std::make_unique<Client>(kPort));
  if (!sendToAll(clients, burst.first, deadline)) return false;
  waitUntilIdle(service, deadline);
  if (!burst.rest.empty() && !sendToAll(clients, burst.rest, deadline)) return false;
  if (burst.status != 0) {
    int answered = 0;
    for (auto& c : clients) {
      auto r = c->read();
      answered += r && r->status == burst.status;
    }
    EXPECT_EQ(answered, burst.clients) << burst.name;
  }
  for (auto& c : clients) c->reset();
  return true;
}

// The requests the bursts are made of.
struct BurstRequests {
  // A login with a 60 KB head and a 32 KiB form (the password wrong), and
  // where the second half of its form begins.
  std::string login;
  std::size_t loginHalf = 0;
  // 900 KB of a head that never ends.
  std::string head;
  // The head and the first half of a URL-encoded form of 5 MiB.
  std::string halfForm;
  // GET /private with a token whose name is 600 KB: a 600 KB greeting.
  std::string bigBearer;

  BurstRequests() {
    const std::string form = "Content-Type: application/x-www-form-urlencoded";
    std::string body = "username=jon&password=wrong&pad=";
    body += std::string(32 * 1024 - body.size(), 'b');
    login = request("POST", "/login", {form, "X-Pad: " + std::string(60000, 'p')}, body);
    loginHalf = login.size() - body.size() / 2;
    head = "GET / HTTP/1.1\r\nHost: t\r\nX-Long: ";
    head += std::string(921600 - head.size(), 'a');
    halfForm = "POST /login HTTP/1.1\r\nHost: t\r\n" + form +
               "\r\nContent-Length: " + std::to_string(5 << 20) + "\r\n\r\n";
    for (int i = 0; halfForm.size() < (5u << 20) / 2; ++i)
      halfForm += "a" + std::to_string(i) + "=b&";
    const std::string name(600 << 10, 'n');
    bigBearer =
        bearerRequest("/private", makeToken(hs256Header(), R"({"name":")" + name + R"("})", kKey));
  }
};

// Plays `bursts` one after another on a service of `loops` event loops (one
// per CPU it is given: each loop serves its share of a burst, whatever the
// machine), and after each expects its resident memory back within 8 MiB of
// what it was before the first.
void expectMemoryGoesBack(unsigned loops, const std::vector<Burst>& bursts) {
  if (kAddressSanitizer)
    GTEST_SKIP() << "under AddressSanitizer its own allocator decides what stays resident";
  constexpr long kSlackKb = 8 * 1024;
  int most = 0;
  for (const Burst& b : bursts) most = std::max(most, b.clients);
  if (!raiseOpenFileLimit(2 * most + 512))
    GTEST_SKIP() << "cannot raise RLIMIT_NOFILE to " << 2 * most + 512;
  std::optional<RunningService> started;
  {
    FewerCpus fewer(loops);
    started.emplace(most + 512,
                    std::map<std::string, std::string>{{"ASAN_OPTIONS", "quarantine_size_mb=0"}});
    ASSERT_TRUE(started->started()) << started->process().out();
  }
  RunningService& service = *started;
  (void)service.warmUp();
  const long baseline = service.statusKb("VmRSS");
  const auto deadline = SteadyClock::now() + 180s;
  for (const Burst& burst : bursts) {
    SCOPED_TRACE(burst.name);
    ASSERT_TRUE(play(service, burst, deadline));
    // A trim follows the burst's end, not a clock: the deadline bounds a hang.
    long kb = service.statusKb("VmRSS");
    for (auto until = SteadyClock::now() + 10s;
         kb > baseline + kSlackKb && SteadyClock::now() < until;) {
      std::this_thread::sleep_for(20ms);
      kb = service.statusKb("VmRSS");
    }
    std::printf("%u loops, %d %s: resident %.1f MiB before the bursts, %.1f MiB after\n", loops,
                burst.clients, burst.name, baseline / 1024.0, kb / 1024.0);
    EXPECT_LE(kb, baseline + kSlackKb) << "KiB resident";
  }
  std::printf("peak resident memory: %.1f MiB\n", service.peakMiB());
  EXPECT_TRUE(allEndpointsAnswer());
}

// Many requests served at once on one loop, each holding a request state and
// the buffers a large request grows, leave no more resident than a few
// requests do once they have ended: the buffers are given back, and the freed
// memory returned to the system.
TEST(Load, MemoryGoesBackAfterABurst) {
  const BurstRequests r;
  expectMemoryGoesBack(1, {
                              {"logins, half sent, then the rest", 1000,
                               r.login.substr(0, r.loginHalf), r.login.substr(r.loginHalf), 401},
                              {"heads of 900 KB that never end", 200, r.head, "", 0},
                              {"URL-encoded forms of 5 MiB, half sent", 80, r.halfForm, "", 0},
                              // All but the last line feed, then that: 100 heads complete at once.
                              {"GET /private with a 600 KB greeting", 100,
                               r.bigBearer.substr(0, r.bigBearer.size() - 1), "\n", 200},
                          });
}

// A few large requests, three times over, on four loops: too few for a trim,
// so what they leave resident is what the allocator keeps of them once freed.
TEST(Load, AFewLargeRequestsLeaveLittleBehind) {
  const BurstRequests r;
  std::vector<Burst> bursts;
  for (int round = 0; round < 3; ++round) {
    bursts.push_back({"heads of 900 KB that never end", 10, r.head, "", 0});
    bursts.push_back({"URL-encoded form of 5 MiB, half sent", 1, r.halfForm, "", 0});
    bursts.push_back({"logins", 8, r.login, "", 401});
  }
  expectMemoryGoesBack(4, bursts);
}

}  // namespace
}  // namespace latchkey::testing
