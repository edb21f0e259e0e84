// The executable under kernel failures that a preloaded shim plays
// (tests/shim/faults.cpp). When epoll cannot watch a new connection (out of
// watches), that connection is closed unserved, the accept loop backs off and
// logs it as it does when out of descriptors, and serving goes on. When the
// listener breaks, serving ends with a FATAL line that is out before the
// process exits. Every wait is bounded.
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <map>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "process/process.hpp"
#include "support.hpp"

namespace latchkey::testing {
namespace {

using namespace std::chrono_literals;

constexpr std::uint16_t kPort = 1323;

bool isHello(const std::optional<Response>& r) {
  return r && r->status == 200 && r->body == "Hello, World!";
}

// A switch file of the shim: a free name in /tmp, made by on() and removed
// by off() and at the end.
class Switch {
 public:
  Switch() {
    char name[] = "/tmp/latchkey-fault-XXXXXX";
    const int fd = mkstemp(name);
    if (fd >= 0) close(fd);
    path_ = name;
    off();
  }
  ~Switch() { off(); }
  void on() {
    const int fd = open(path_.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0600);
    if (fd >= 0) close(fd);
  }
  void off() { unlink(path_.c_str()); }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// The service's environment with the shim preloaded, its fault (the
// environment variable that names the switch file) tied to `fault`.
Env environment(const std::string& variable, const Switch& fault) {
  return withShim(serviceSettings({{variable, fault.path()}}), LATCHKEY_FAULTS_SHIM);
}

// The waits of the "epoll_ctl: no space left on device" lines, in ms.
std::vector<long> loggedWaits(const std::string& out) {
  static const std::regex line(
      "http: accept error: epoll_ctl: no space left on device; retrying in (\\d+)(ms|s)\n");
  std::vector<long> waits;
  for (auto it = std::sregex_iterator(out.begin(), out.end(), line); it != std::sregex_iterator();
       ++it)
    waits.push_back(std::stol((*it)[1]) * ((*it)[2] == "s" ? 1000 : 1));
  return waits;
}

TEST(Faults, AConnectionEpollCannotWatchIsClosedAndServingGoesOn) {
  Switch refuse;
  Process service(LATCHKEY_BINARY, environment("LATCHKEY_EPOLL_FULL", refuse));
  ASSERT_TRUE(service.waitForOutput("started on")) << service.out() << service.err();
  Client kept(kPort);
  kept.send(request("GET", "/"));
  ASSERT_TRUE(isHello(kept.read()));

  refuse.on();
  constexpr int kRefused = 4;
  for (int i = 0; i < kRefused; ++i) {
    Client c(kPort);
    c.send(request("GET", "/"));
    EXPECT_TRUE(c.closedByPeer()) << "connection " << i << " was not closed";
    // The connection registered before is served all along.
    kept.send(request("GET", "/"));
    EXPECT_TRUE(isHello(kept.read())) << "after connection " << i;
  }
  ASSERT_EQ(service.wait(1ms), -1) << "the service ended:\n" << service.out() << service.err();

  // Each failure the accept loops meet is a round of the back-off, logged
  // once with its wait, which doubles from round to round: at most one line
  // per refused connection, fewer where one fell within another's wait.
  ASSERT_TRUE(service.waitForOutput(
      "http: accept error: epoll_ctl: no space left on device; retrying in 5ms\n", 5s))
      << service.out();
  const std::vector<long> waits = loggedWaits(service.out());
  EXPECT_LE(waits.size(), static_cast<std::size_t>(kRefused));
  for (std::size_t i = 1; i < waits.size(); ++i) EXPECT_EQ(waits[i], 2 * waits[i - 1]);

  refuse.off();
  for (int i = 0; i < 3; ++i) {
    Client c(kPort);
    c.send(request("GET", "/"));
    EXPECT_TRUE(isHello(c.read())) << "connection " << i << " after epoll has room again";
  }
  kept.send(request("GET", "/"));
  EXPECT_TRUE(isHello(kept.read()));
  EXPECT_EQ(service.wait(1ms), -1) << "the service ended:\n" << service.out() << service.err();
  EXPECT_EQ(service.out().find("FATAL"), std::string::npos) << service.out();
}

TEST(Faults, ABrokenListenerEndsServingWithAFatalLine) {
  Switch broken;
  Process service(LATCHKEY_BINARY, environment("LATCHKEY_ACCEPT_BROKEN", broken));
  ASSERT_TRUE(service.waitForOutput("started on")) << service.out() << service.err();
  Client kept(kPort);
  kept.send(request("GET", "/"));
  ASSERT_TRUE(isHello(kept.read()));

  broken.on();
  // A new connection has the accept loops try again, and fail.
  Client c(kPort);
  c.send(request("GET", "/"));
  EXPECT_EQ(service.wait(10s), 1);
  // The FATAL line is the last, whole, though the process ends right after it.
  const std::string out = service.out();
  const std::size_t last = out.rfind('\n', out.size() - 2) + 1;
  EXPECT_EQ(out.substr(last, 9), R"({"time":")") << out;
  EXPECT_NE(out.find(R"("level":"FATAL")", last), std::string::npos) << out;
  EXPECT_NE(out.find(R"("message":"accept tcp )", last), std::string::npos) << out;
  EXPECT_TRUE(out.ends_with(":1323: accept: invalid argument\"}\n")) << out;
}

}  // namespace
}  // namespace latchkey::testing
