// The executable when its standard output fails: a pipe whose reader has gone,
// or one that its reader has stopped reading. Every wait is bounded; the child
// is killed and reaped whatever happens.
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "cpus.hpp"
#include "process.hpp"
#include "support.hpp"

namespace latchkey::testing {
namespace {

using namespace std::chrono_literals;
using SteadyClock = std::chrono::steady_clock;

constexpr std::uint16_t kPort = 1323;

// The service with standard output the write end of a pipe, read here until
// the started line, and RLIMIT_NOFILE set to `openFiles` (or the hard limit).
// With `fullFirst` the pipe is filled before the service starts.
class PipedService {
 public:
  explicit PipedService(rlim_t openFiles, bool fullFirst = false) {
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) return;
    reader_ = fds[0];
    // The pipe's write end once more, in a file description of its own, so
    // that it can be made non-blocking without touching the service's.
    filler_ = open(("/proc/self/fd/" + std::to_string(fds[1])).c_str(),
                   O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    if (!fullFirst || fillOutput())
      process_.emplace(LATCHKEY_BINARY, serviceSettings(), std::vector<std::string>{}, openFiles,
                       Standard{.out = fds[1]});
    close(fds[1]);
  }
  ~PipedService() {
    if (filler_ >= 0) close(filler_);
    closeReader();
  }

  // Reads standard output until the started line; false after `timeout`.
  bool started(std::chrono::milliseconds timeout = 10s) {
    const auto deadline = SteadyClock::now() + timeout;
    std::string out;
    while (out.find("started on") == std::string::npos) {
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - SteadyClock::now());
      pollfd p{reader_, POLLIN, 0};
      if (left.count() <= 0 || poll(&p, 1, static_cast<int>(left.count())) <= 0) return false;
      char buf[4096];
      const ssize_t n = read(reader_, buf, sizeof buf);
      if (n <= 0) return false;
      out.append(buf, static_cast<std::size_t>(n));
    }
    return true;
  }

  // Fills the pipe until it takes not one byte more; false if it could not.
  bool fillOutput() {
    if (filler_ < 0) return false;
    const std::string page(4096, 'f');
    while (write(filler_, page.data(), page.size()) > 0) {
    }
    while (write(filler_, "f", 1) > 0) {
    }
    return errno == EAGAIN;
  }

  // Reads what standard output holds, waiting up to `timeout` for the first byte.
  std::string readOutput(std::chrono::milliseconds timeout) {
    std::string out;
    pollfd p{reader_, POLLIN, 0};
    for (int wait = static_cast<int>(timeout.count()); poll(&p, 1, wait) > 0; wait = 0) {
      char buf[65536];
      const ssize_t n = read(reader_, buf, sizeof buf);
      if (n <= 0) break;
      out.append(buf, static_cast<std::size_t>(n));
    }
    return out;
  }

  void closeReader() {
    if (reader_ >= 0) close(reader_);
    reader_ = -1;
  }

  // Whether the process has ended (or never started); its status is then in
  // status().
  bool exited() { return !process_ || process_->exited(); }
  int status() const { return process_ ? process_->status() : -1; }
  // The exit status, or -1 when the process still runs after `timeout`.
  int wait(std::chrono::milliseconds timeout) { return process_ ? process_->wait(timeout) : -1; }

 private:
  int reader_ = -1;
  int filler_ = -1;
  std::optional<Process> process_;
};

// The write end of a pipe whose read end is closed, so that every write
// there fails.
class ReaderlessPipe {
 public:
  ReaderlessPipe() {
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) return;
    close(fds[0]);
    writer_ = fds[1];
  }
  ~ReaderlessPipe() {
    if (writer_ >= 0) close(writer_);
  }
  int writer() const { return writer_; }

 private:
  int writer_ = -1;
};

bool isHello(const std::optional<Response>& r) {
  return r && r->status == 200 && r->body == "Hello, World!";
}

// Whether the service answers GET / within 10 s, asked again while it runs.
template <class Service>
bool greetsWithin10s(Service& service, std::chrono::milliseconds readTimeout) {
  for (auto deadline = SteadyClock::now() + 10s;
       !service.exited() && SteadyClock::now() < deadline;) {
    if (!portAnswers(kPort)) {
      std::this_thread::sleep_for(20ms);
      continue;
    }
    Client c(kPort);
    c.setReadTimeout(readTimeout);
    c.send(request("GET", "/"));
    if (isHello(c.read())) return true;
  }
  return false;
}

TEST(Output, ServesOnWhenStandardOutputHasNoReader) {
  // Low enough to run out of descriptors quickly, which the service logs.
  const rlim_t limit = 40 + 3 * usableCpus();
  PipedService service(limit);
  ASSERT_TRUE(service.started());
  service.closeReader();

  // More connections than the service can take: accepting fails and each
  // failure writes a line to standard output, which now has no reader.
  std::vector<std::unique_ptr<Client>> clients;
  for (rlim_t i = 0; i < limit + 20 && !service.exited(); ++i) {
    clients.push_back(std::make_unique<Client>(kPort));
    clients.back()->send(request("GET", "/"));
  }
  // Several waits of the accept loop's backoff, each logged.
  for (auto until = SteadyClock::now() + 1500ms; SteadyClock::now() < until && !service.exited();)
    std::this_thread::sleep_for(10ms);
  ASSERT_FALSE(service.exited()) << "ended with status " << service.status();

  for (auto& c : clients) c->reset();
  clients.clear();
  EXPECT_TRUE(greetsWithin10s(service, 1500ms));
  EXPECT_FALSE(service.exited()) << "ended with status " << service.status();
}

// A reader that has stopped reading, while the service is out of descriptors
// and its accept loops log each wait: the connections it already serves are
// answered all along, and once the pipe is read again the log goes on, in
// whole lines.
TEST(Output, ServesKeptConnectionsWhileStandardOutputIsStuck) {
  const rlim_t limit = 40 + 3 * usableCpus();
  PipedService service(limit);
  ASSERT_TRUE(service.started());
  std::vector<std::unique_ptr<Client>> kept;
  for (int i = 0; i < 4; ++i) {
    kept.push_back(std::make_unique<Client>(kPort));
    kept.back()->send(request("GET", "/"));
    ASSERT_TRUE(isHello(kept.back()->read()));
  }
  ASSERT_TRUE(service.fillOutput());

  // More connections than the service has descriptors for; one of them is
  // replaced now and then, so that an accept succeeds and the back-off, and
  // its logging, start afresh.
  std::vector<std::unique_ptr<Client>> crowd;
  for (rlim_t i = 0; i < limit + 20; ++i) {
    crowd.push_back(std::make_unique<Client>(kPort));
    crowd.back()->send(request("GET", "/"));
  }
  int rounds = 0, answered = 0;
  for (auto until = SteadyClock::now() + 2s; SteadyClock::now() < until && !service.exited();
       ++rounds) {
    for (auto& c : kept) {
      c->send(request("GET", "/"));
      answered += isHello(c->read());
    }
    if (rounds % 10 == 9) {
      crowd.front()->reset();
      crowd.erase(crowd.begin());
      crowd.push_back(std::make_unique<Client>(kPort));
    }
  }
  ASSERT_FALSE(service.exited()) << "ended with status " << service.status();
  EXPECT_GT(rounds, 0);
  EXPECT_EQ(answered, 4 * rounds) << "a kept connection went unanswered";

  // Reading again: the filler, then whole lines, and the back-off's lines
  // still come, since connections still wait for descriptors.
  std::string out = service.readOutput(5s);
  out.erase(0, out.find_first_not_of('f'));
  for (auto until = SteadyClock::now() + 10s;
       out.find("http: accept error: too many open files; retrying in") == std::string::npos &&
       SteadyClock::now() < until;)
    out += service.readOutput(100ms);
  EXPECT_NE(out.find("http: accept error: too many open files; retrying in"), std::string::npos)
      << out;
  std::size_t lines = 0;
  for (std::size_t at = 0, end; (end = out.find('\n', at)) != std::string::npos; at = end + 1) {
    const std::string line = out.substr(at, end - at);
    EXPECT_TRUE(line.starts_with("http: accept error: ")) << line;
    EXPECT_TRUE(line.find(" retrying in ") != std::string::npos) << line;
    ++lines;
  }
  EXPECT_GT(lines, 0u);
  EXPECT_TRUE(out.ends_with("\n")) << out;
  EXPECT_FALSE(service.exited()) << "ended with status " << service.status();
}

// Standard output a pipe that takes no more from the start, and the port
// taken: the started banner and the FATAL line each wait a bounded time for
// room, and the service ends with its failure status instead of waiting on
// its reader. (The deadline bounds a hang; it does not time the service.)
TEST(Output, APortInUseEndsTheServiceWhileStandardOutputIsFull) {
  const HeldPort held(kPort);
  ASSERT_TRUE(held.held());

  PipedService service(1024, true);
  EXPECT_EQ(service.wait(10s), 1);
  // Only the filler is in the pipe: nothing was written past its end.
  const std::string out = service.readOutput(100ms);
  EXPECT_EQ(out.find_first_not_of('f'), std::string::npos) << out.substr(0, 200);
}

TEST(Output, StandardDescriptorsStartedClosedHoldNoSocket) {
  // Started with all three standard descriptors closed, the service must not
  // let a socket take one of their numbers, or log lines would reach a client.
  Process service(LATCHKEY_BINARY, serviceSettings(), {}, std::nullopt, Standard{.closed = true});
  for (auto deadline = SteadyClock::now() + 10s;
       !portAnswers(kPort) && SteadyClock::now() < deadline;)
    std::this_thread::sleep_for(20ms);
  {
    Client c(kPort);
    c.setReadTimeout(2s);
    c.send(request("GET", "/"));
    EXPECT_TRUE(isHello(c.read()));
  }
  for (int fd = 0; fd <= 2; ++fd) {
    char target[256] = {};
    const std::string link = "/proc/" + std::to_string(service.pid()) + "/fd/" + std::to_string(fd);
    const ssize_t n = readlink(link.c_str(), target, sizeof target - 1);
    EXPECT_EQ(std::string(target, n > 0 ? static_cast<std::size_t>(n) : 0), "/dev/null")
        << "descriptor " << fd;
  }
}

// A write to a pipe whose reader has gone fails there and then, instead of
// ending the process with SIGPIPE: the short-key warning on standard error is
// lost, and the service starts and serves all the same.
TEST(Output, AWarningToStandardErrorWithoutAReaderLeavesTheServiceServing) {
  ReaderlessPipe pipe;
  Process service(LATCHKEY_BINARY, {{"SIGNING_KEY", "short"}, {"LOGIN_PASSWORD", kServicePassword}},
                  {}, std::nullopt, Standard{.err = pipe.writer()});
  EXPECT_TRUE(greetsWithin10s(service, 2s));
  EXPECT_FALSE(service.exited()) << "ended with status " << service.status();
}

// --version whose line cannot be written ends with the failure status 1, not
// killed by SIGPIPE (status 141).
TEST(Output, VersionWithoutAReaderEndsWithTheFailureStatus) {
  ReaderlessPipe pipe;
  Process version(LATCHKEY_BINARY, {}, {"--version"}, std::nullopt, Standard{.out = pipe.writer()});
  EXPECT_EQ(version.wait(10s), 1);
}

}  // namespace
}  // namespace latchkey::testing
