// latchkey: logs in the built-in user and issues and checks HS256 tokens. Here
// the command is chosen and the service started; settings.* reads the settings.
#include <fcntl.h>
#include <malloc.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <exception>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "console.hpp"
#include "drain.hpp"
#include "fingerprint.hpp"
#include "http/access.hpp"
#include "http/server.hpp"
#include "log/logger.hpp"
#include "metrics.hpp"
#include "notify.hpp"
#include "probe.hpp"
#include "service.hpp"
#include "settings.hpp"

namespace latchkey {
namespace {

// The keys in use by role, each by its fingerprint, as the metrics show them.
std::vector<KeyInfo> keysInUse(const ServiceSettings& settings) {
  std::vector<KeyInfo> keys;
  keys.push_back({"signing", keyFingerprint(settings.signingKey)});
  if (!settings.acceptedSigningKey.empty())
    keys.push_back({"accepted", keyFingerprint(settings.acceptedSigningKey)});
  return keys;
}

// Handles the command line; the settings live in the environment. Returns the
// exit status when the process should end here instead of serving. One option
// at most: a second word is refused too, so that `--check --prob` (a typo)
// does not pass as a plain --check.
std::optional<int> handleArguments(int argc, char** argv) {
  if (argc < 2) return std::nullopt;
  const std::string_view arg = argv[1];
  const bool known = arg == "--help" || arg == "--version" || arg == "--check" || arg == "--probe";
  if (!known || argc > 2) return refuseArguments(arg, known, argc - 2);
  if (arg == "--help") return printUsage();
  if (arg == "--version") return printVersion();
  if (arg == "--check") return check();
  // --probe reads LISTEN_ADDRESS alone.
  std::optional<http::ListenAddress> listen;
  if (!readListenAddress(listen)) return 2;
  return probe(listen);
}

// Opens /dev/null on any of the three standard descriptors that the process
// was started without. Otherwise the first socket accepted would take that
// number, and log lines meant for standard output would go to a client.
void holdStandardDescriptors() {
  for (int fd = 0; fd <= 2; ++fd) {
    if (::fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
    const int null = ::open("/dev/null", O_RDWR);
    if (null >= 0 && null != fd) ::close(null);
  }
}

void keepLargeBlocksMapped() {
  // Blocks of 128 KiB and more get mappings of their own, which go back to the
  // system when they are freed. glibc starts there too, but raises the
  // threshold to the size of each larger block freed (up to 32 MiB), and from
  // then on a slow client's 1 MiB head or 5 MiB form lands in the heap and
  // stays resident after the client leaves: ten slow heads, a half-sent form
  // and eight large requests, three times over (bench/memory_rounds.py
  // --scale 0.002 --repeat 3), left 17 MB more resident with the threshold
  // rising and 1 MB with it fixed; 5,000 slow heads peaked at 4.8 GB, not
  // 5.0-5.6 GB. Fixing it keeps the trim threshold at 128 KiB as well.
  ::mallopt(M_MMAP_THRESHOLD, 128 * 1024);
}

// Serves with `settings` until serving fails for good, or a drain ends.
[[noreturn]] void serve(Settings settings) {
  std::vector<KeyInfo> keys;
  if (!settings.metrics.empty()) keys = keysInUse(settings.service);
  Service service(std::move(settings.service));
  const bool colour = ::isatty(STDOUT_FILENO) == 1;
  Logger log(STDOUT_FILENO, colour, "http");
  // Only with ACCESS_LOG: a line per answered request, through a queue and a
  // writer thread of their own, so that a full access log drops its lines
  // and never delays the service's own.
  std::optional<Logger> access;
  if (settings.accessLogFd >= 0) {
    access.emplace(settings.accessLogFd, false, "access");
    http::accessLog = &*access;
  }
  // Only with METRICS_ADDRESS: the counters, and one more server of one
  // thread that answers GET /metrics on that address and nothing else.
  std::optional<http::Server> server;
  std::optional<Metrics> metrics;
  std::optional<http::Server> metricsServer;
  try {
    // Each thread's event loop needs descriptors of its own.
    server.emplace(service.router(), log);
    if (!settings.metrics.empty()) {
      metrics.emplace(server->loops(), service.router(), std::move(keys));
      metricsServer.emplace(metrics->router(), log, 1);
      server->countInto(metrics->counters());
    }
  } catch (const std::exception& e) {
    exitFatal(log, e.what());
  }
  // Only with DRAIN_SECONDS: SIGTERM and SIGINT drain; else no signal is handled.
  std::optional<DrainOnSignal> drain;
  if (settings.drainSeconds > 0)
    drain.emplace(*server, log, std::chrono::seconds(settings.drainSeconds), [&metrics] {
      if (metrics) metrics->setReady(false);
      notifySystemd("STOPPING=1");
    });
  writeAll(STDOUT_FILENO, banner(colour));
  // With two listeners, a failure's FATAL line says which one failed.
  const std::string which = metricsServer ? "service listener: " : "";
  if (auto failure = server->listen(settings.listen)) exitFatal(log, which + *failure);
  if (metricsServer) {
    if (auto failure = metricsServer->listen(settings.metrics))
      exitFatal(log, "metrics listener: " + *failure);
    metrics->setReady(true);
  }
  writeAll(STDOUT_FILENO,
           "\u21e8 http server started on " + paint(colour, "32", server->localAddress()) + "\n");
  std::thread metricsThread;
  if (metricsServer) {
    writeAll(STDOUT_FILENO, "\u21e8 metrics server started on " +
                                paint(colour, "32", metricsServer->localAddress()) + "\n");
    metricsThread = std::thread([&] { exitFatal(log, metricsServer->serve()); });
  }
  // Under systemd's Type=notify: the service answers from here on (the
  // listener is bound, and the kernel queues connections until a loop runs).
  notifySystemd("READY=1");
  const std::string failure = server->serve();
  // The loops handed their access lines to the log as they stopped.
  if (access) access->flush();
  exitFatal(log, failure);
}

}  // namespace
}  // namespace latchkey

int main(int argc, char** argv) {
  using namespace latchkey;
  keepLargeBlocksMapped();
  holdStandardDescriptors();
  // A write to a pipe whose reader has gone then fails with EPIPE instead of ending the process.
  std::signal(SIGPIPE, SIG_IGN);
  if (std::optional<int> status = handleArguments(argc, argv)) return *status;
  std::optional<Settings> settings = readSettings();
  if (!settings) return 2;
  serve(std::move(*settings));
}
