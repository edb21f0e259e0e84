// latchkey: logs in the built-in user and issues and checks HS256 tokens.
#include <fcntl.h>
#include <malloc.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/asio/ip/tcp.hpp>

#include <arpa/inet.h>

#include <cerrno>
#include <charconv>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <variant>
#include <vector>

#include "drain.hpp"
#include "fingerprint.hpp"
#include "http/address.hpp"
#include "http/log.hpp"
#include "http/server.hpp"
#include "metrics.hpp"
#include "notify.hpp"
#include "service.hpp"

namespace {

constexpr const char* kListenAddress = ":1323";
constexpr std::uint16_t kPort = 1323;
// Shorter HMAC keys than the hash's own size weaken every token.
constexpr std::size_t kRecommendedKeyBytes = 32;
// A setting's file holds a key or a password: anything longer is a wrong file.
constexpr std::size_t kSettingFileLimit = 64 * 1024;

// Closes a descriptor when it goes out of scope.
struct Descriptor {
  int fd = -1;
  explicit Descriptor(int f) : fd(f) {}
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;
  ~Descriptor() {
    if (fd >= 0) ::close(fd);
  }
};

// Reads the file at `path` into `value`. Returns the reason when it cannot:
// only regular files are read (a FIFO or a device could block start-up for
// ever, and a directory is what a container runtime makes for a missing
// secret), and at most kSettingFileLimit bytes.
std::optional<std::string> readSettingFile(const char* path, std::string& value) {
  // O_NONBLOCK: opening a FIFO that has no writer would otherwise wait for one.
  Descriptor file(::open(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
  if (file.fd < 0) return std::string(std::strerror(errno));
  struct stat st {};
  if (::fstat(file.fd, &st) != 0) return std::string(std::strerror(errno));
  if (S_ISDIR(st.st_mode)) return std::string("it is a directory, not a file");
  if (!S_ISREG(st.st_mode)) return std::string("it is not a regular file");
  if (static_cast<std::uint64_t>(st.st_size) > kSettingFileLimit)
    return "it is longer than " + std::to_string(kSettingFileLimit / 1024) + " KiB";
  // A regular file: reads may block as usual (on a network file system too).
  ::fcntl(file.fd, F_SETFL, 0);
  // The size may change while the file is read: the read itself is bounded too.
  value.resize(kSettingFileLimit + 1);
  std::size_t got = 0;
  while (got < value.size()) {
    ssize_t n = ::read(file.fd, value.data() + got, value.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::string(std::strerror(errno));
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  value.resize(got);
  if (got > kSettingFileLimit)
    return "it is longer than " + std::to_string(kSettingFileLimit / 1024) + " KiB";
  return std::nullopt;
}

// Whether a setting may be left out. An optional one whose variables are
// empty counts as unset (as an env file's NAME= leaves it); but a file it
// names must still hold a value.
enum class Presence { Required, Optional };

// Reads one setting from NAME or from the file named by NAME_FILE. Returns
// nothing after writing the reason to standard error; neither the value nor
// the file's name appears (a value pasted into NAME_FILE by mistake would).
// An optional setting that is not set at all reads as empty.
std::optional<std::string> readSetting(const std::string& name,
                                       Presence presence = Presence::Required) {
  const char* direct = std::getenv(name.c_str());
  const std::string fileVar = name + "_FILE";
  const char* file = std::getenv(fileVar.c_str());
  // An empty NAME_FILE= (say, left in an env file beside NAME=...) names no
  // file: it counts as unset.
  if (file && *file == '\0') file = nullptr;
  // So does an optional setting's empty value.
  if (direct && *direct == '\0' && presence == Presence::Optional) direct = nullptr;
  if (direct && file) {
    std::cerr << "latchkey: set either " << name << " or " << fileVar << ", not both\n";
    return std::nullopt;
  }
  std::string value;
  if (!direct && !file && presence == Presence::Optional) return value;
  if (file) {
    if (std::optional<std::string> reason = readSettingFile(file, value)) {
      std::cerr << "latchkey: cannot read the file that " << fileVar << " names: " << *reason
                << "\n";
      return std::nullopt;
    }
    if (!value.empty() && value.back() == '\n') value.pop_back();
  } else if (direct) {
    value = direct;
  }
  if (value.empty()) {
    if (presence == Presence::Optional)
      std::cerr << "latchkey: the setting " << name << " is empty (unset it, or set " << name
                << " or " << fileVar << " to a key)\n";
    else
      std::cerr << "latchkey: the setting " << name << " is missing or empty (set " << name
                << " or " << fileVar << ")\n";
    return std::nullopt;
  }
  return value;
}

void warnIfShort(const std::string& name, const std::string& key) {
  if (key.size() < kRecommendedKeyBytes)
    std::cerr << "latchkey: warning: " << name << " is shorter than " << kRecommendedKeyBytes
              << " bytes; use a longer random key\n";
}

// Reads the settings as start-up does, reporting every fault, not only the
// first. Returns nothing when any was written to standard error.
std::optional<latchkey::ServiceSettings> readSettings() {
  std::optional<std::string> signingKey = readSetting("SIGNING_KEY");
  std::optional<std::string> loginPassword = readSetting("LOGIN_PASSWORD");
  std::optional<std::string> acceptedKey = readSetting("ACCEPTED_SIGNING_KEY", Presence::Optional);
  if (!signingKey || !loginPassword || !acceptedKey) return std::nullopt;
  // A second copy of the signing key would only cost every forged token a
  // second MAC; most likely the new key was pasted into both settings.
  if (*acceptedKey == *signingKey) {
    std::cerr << "latchkey: ACCEPTED_SIGNING_KEY holds the same key as SIGNING_KEY; set it to "
                 "the other key of the rotation, or unset it\n";
    return std::nullopt;
  }
  warnIfShort("SIGNING_KEY", *signingKey);
  if (!acceptedKey->empty()) warnIfShort("ACCEPTED_SIGNING_KEY", *acceptedKey);
  return latchkey::ServiceSettings{std::move(*signingKey), std::move(*loginPassword),
                                   std::move(*acceptedKey)};
}

// An environment variable's value; empty when it is unset.
std::string_view envView(const char* name) {
  const char* value = std::getenv(name);
  return value ? std::string_view(value) : std::string_view();
}

// The optional settings of serving: LISTEN_ADDRESS in place of every local
// address's port 1323, METRICS_ADDRESS for GET /metrics, DRAIN_SECONDS for
// a drain on SIGTERM and SIGINT. Empty or 0: not set.
struct ServingSettings {
  std::string listen = kListenAddress;
  std::string metrics;
  int drainSeconds = 0;
};

// The longest drain that DRAIN_SECONDS may ask for.
constexpr int kMaxDrainSeconds = 3600;

// DRAIN_SECONDS: 0 when unset or empty, else a whole number of seconds from 1
// to kMaxDrainSeconds; anything else is reported (the value not repeated) and
// clears `ok`.
int readDrainSeconds(bool& ok) {
  const std::string_view text = envView("DRAIN_SECONDS");
  if (text.empty()) return 0;
  int seconds = 0;
  const bool digits = text.size() <= 9 && text.find_first_not_of("0123456789") == text.npos;
  if (digits) std::from_chars(text.data(), text.data() + text.size(), seconds);
  if (seconds < 1 || seconds > kMaxDrainSeconds) {
    std::cerr << "latchkey: the setting DRAIN_SECONDS is not a whole number of seconds from 1 to "
              << kMaxDrainSeconds << " (the value is not repeated here)\n";
    ok = false;
    return 0;
  }
  return seconds;
}

// One address setting, checked before anything is bound by the parser that
// listening uses: nothing when it is unset or empty (as an env file's NAME=
// leaves it); a malformed value is reported, as readSettings reports a fault
// (the value not repeated), and clears `ok`.
std::optional<latchkey::http::ListenAddress> readAddress(const char* name, bool& ok) {
  const char* text = std::getenv(name);
  if (!text || *text == '\0') return std::nullopt;
  auto parsed = latchkey::http::parseListenAddress(text);
  if (const std::string* reason = std::get_if<std::string>(&parsed)) {
    std::cerr << "latchkey: the setting " << name << " is not a listen address (" << *reason
              << "; the value is not repeated here): give host:port with an IP address, "
                 "IPv6 in brackets, as in 127.0.0.1:1323 or [::1]:1323\n";
    ok = false;
    return std::nullopt;
  }
  return std::get<latchkey::http::ListenAddress>(parsed);
}

// Reads the settings of serving, reporting every fault.
std::optional<ServingSettings> readServingSettings() {
  ServingSettings addresses;
  bool ok = true;
  const auto listen = readAddress("LISTEN_ADDRESS", ok);
  const auto metrics = readAddress("METRICS_ADDRESS", ok);
  if (listen) addresses.listen = std::getenv("LISTEN_ADDRESS");
  if (metrics) addresses.metrics = std::getenv("METRICS_ADDRESS");
  // Two listeners on one port of one address: the second bind could never work.
  if (metrics && latchkey::http::sharePort(listen.value_or(latchkey::http::ListenAddress{{}, 1323}),
                                           *metrics)) {
    std::cerr << "latchkey: the setting METRICS_ADDRESS names the port the service listens on "
                 "(LISTEN_ADDRESS, or port 1323 of every address where it is unset): give "
                 "the metrics a port of their own\n";
    ok = false;
  }
  addresses.drainSeconds = readDrainSeconds(ok);
  if (!ok) return std::nullopt;
  return addresses;
}

// The keys in use by role, each by its fingerprint, as the metrics show them.
std::vector<latchkey::KeyInfo> keysInUse(const latchkey::ServiceSettings& settings) {
  std::vector<latchkey::KeyInfo> keys;
  keys.push_back({"signing", latchkey::keyFingerprint(settings.signingKey)});
  if (!settings.acceptedSigningKey.empty())
    keys.push_back({"accepted", latchkey::keyFingerprint(settings.acceptedSigningKey)});
  return keys;
}

// How long --probe waits for the whole exchange, connecting included.
constexpr std::chrono::milliseconds kProbeTimeout{3000};
// The greeting's answer is some 150 bytes; more than this is not it.
constexpr std::size_t kProbeAnswerLimit = 4096;

using ProbeClock = std::chrono::steady_clock;

// Waits until `fd` is ready for `events` or the deadline passes.
bool waitReady(int fd, short events, ProbeClock::time_point deadline) {
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - ProbeClock::now());
    if (left.count() <= 0) return false;
    pollfd p{fd, events, 0};
    int n = ::poll(&p, 1, static_cast<int>(left.count()));
    if (n < 0 && errno == EINTR) continue;
    return n > 0;
  }
}

// The result of asking one address: nothing when the greeting came back.
struct ProbeFailure {
  bool connected;  // false: nothing answered at this address
  std::string reason;
};

std::optional<ProbeFailure> probeOnce(const sockaddr* addr, socklen_t length,
                                      ProbeClock::time_point deadline) {
  const std::string timeout = "no answer within " + std::to_string(kProbeTimeout.count()) + " ms";
  Descriptor sock(::socket(addr->sa_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  if (sock.fd < 0) return ProbeFailure{false, std::strerror(errno)};
  if (::connect(sock.fd, addr, length) != 0) {
    if (errno != EINPROGRESS) return ProbeFailure{false, std::strerror(errno)};
    if (!waitReady(sock.fd, POLLOUT, deadline)) return ProbeFailure{false, timeout};
    int error = 0;
    socklen_t size = sizeof error;
    ::getsockopt(sock.fd, SOL_SOCKET, SO_ERROR, &error, &size);
    if (error != 0) return ProbeFailure{false, std::strerror(error)};
  }
  std::string_view request = "GET / HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n";
  while (!request.empty()) {
    if (!waitReady(sock.fd, POLLOUT, deadline)) return ProbeFailure{true, timeout};
    ssize_t n = ::send(sock.fd, request.data(), request.size(), MSG_NOSIGNAL);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (n < 0) return ProbeFailure{true, std::strerror(errno)};
    request.remove_prefix(static_cast<std::size_t>(n));
  }
  // The answer ends where the service closes the connection, as asked.
  std::string answer;
  char chunk[1024];
  for (;;) {
    if (!waitReady(sock.fd, POLLIN, deadline)) return ProbeFailure{true, timeout};
    ssize_t n = ::recv(sock.fd, chunk, sizeof chunk, 0);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (n < 0) return ProbeFailure{true, std::strerror(errno)};
    if (n == 0) break;
    answer.append(chunk, static_cast<std::size_t>(n));
    if (answer.size() > kProbeAnswerLimit) return ProbeFailure{true, "the answer is too long"};
  }
  std::string_view text = answer;
  if (!(text.starts_with("HTTP/1.1 ") || text.starts_with("HTTP/1.0 ")) || text.size() < 12)
    return ProbeFailure{true, "the answer is not HTTP"};
  std::string status(text.substr(9, 3));
  for (char c : status)
    if (c < '0' || c > '9') return ProbeFailure{true, "the answer is not HTTP"};
  if (status != "200") return ProbeFailure{true, "status " + status + ", not 200"};
  std::size_t end = text.find("\r\n\r\n");
  if (end == std::string_view::npos || text.substr(end + 4) != "Hello, World!")
    return ProbeFailure{true, "status 200 without the greeting"};
  return std::nullopt;
}

// Asks GET / of the service on this host, over IPv4 and then IPv6 loopback,
// on port 1323 or that of LISTEN_ADDRESS; a LISTEN_ADDRESS with a host is
// asked at that host alone (its loopback where it names every address).
// Exit status 0 on the greeting, else 1 with the reason on standard error,
// or 2 for a malformed LISTEN_ADDRESS.
int probe() {
  const auto deadline = ProbeClock::now() + kProbeTimeout;
  std::uint16_t port = kPort;
  std::optional<boost::asio::ip::address> host;
  bool ok = true;
  const std::optional<latchkey::http::ListenAddress> address = readAddress("LISTEN_ADDRESS", ok);
  if (!ok) return 2;
  if (address) {
    port = address->port;
    host = address->host;
    if (host && host->is_unspecified())
      host = host->is_v4() ? boost::asio::ip::address(boost::asio::ip::address_v4::loopback())
                           : boost::asio::ip::address(boost::asio::ip::address_v6::loopback());
  }
  std::optional<ProbeFailure> failure;
  if (host) {
    const boost::asio::ip::tcp::endpoint endpoint(*host, port);
    failure = probeOnce(endpoint.data(), static_cast<socklen_t>(endpoint.size()), deadline);
  } else {
    sockaddr_in v4{};
    v4.sin_family = AF_INET;
    v4.sin_port = htons(port);
    v4.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    sockaddr_in6 v6{};
    v6.sin6_family = AF_INET6;
    v6.sin6_port = htons(port);
    v6.sin6_addr = in6addr_loopback;
    failure = probeOnce(reinterpret_cast<const sockaddr*>(&v4), sizeof v4, deadline);
    if (failure && !failure->connected) {
      std::optional<ProbeFailure> second =
          probeOnce(reinterpret_cast<const sockaddr*>(&v6), sizeof v6, deadline);
      // Where neither address answers, the IPv4 reason is the one to show.
      if (!second || second->connected) failure = second;
    }
  }
  if (!failure) return 0;
  std::cerr << "latchkey: probe of port " << port << " on this host failed: " << failure->reason
            << "\n";
  return 1;
}

void writeOut(std::string_view text) {
  latchkey::http::writeAll(STDOUT_FILENO, text);
}

std::string paint(bool colour, std::string_view code, std::string_view text) {
  if (!colour) return std::string(text);
  return "\x1b[" + std::string(code) + "m" + std::string(text) + "\x1b[0m";
}

std::string banner(bool colour) {
  std::string b;
  b += "\n";
  b += " _       _       _     _\n";
  b += "| | __ _| |_ ___| |__ | | _____ _   _\n";
  b += "| |/ _` | __/ __| '_ \\| |/ / _ \\ | | |\n";
  b += "|_|\\__,_|\\__\\___|_| |_|_|\\_\\___/\\_, | " + paint(colour, "31", "v" LATCHKEY_VERSION) +
       "\n";
  b += "Small, fast HS256 token issuer and gate\n";
  b += paint(colour, "34", "https://example.org/latchkey") + "\n";
  b += "____________________________________O/_______\n";
  b += "                                    O\\\n";
  return b;
}

constexpr const char* kUsage =
    "Usage: latchkey [--help | --version | --check | --probe]\n"
    "Log in the built-in user \"jon\" and issue and check HS256 JSON Web Tokens\n"
    "over HTTP on TCP port 1323 of all local addresses (or LISTEN_ADDRESS).\n"
    "\n"
    "Settings come from the environment, each either as the value itself or as the\n"
    "name of a file that holds it (one trailing line feed is dropped):\n"
    "  SIGNING_KEY, SIGNING_KEY_FILE        HMAC key of every token issued or accepted\n"
    "                                       (at least 32 random bytes)\n"
    "  LOGIN_PASSWORD, LOGIN_PASSWORD_FILE  password of the user jon\n"
    "  ACCEPTED_SIGNING_KEY, ACCEPTED_SIGNING_KEY_FILE\n"
    "                                       optional: one more HMAC key whose tokens\n"
    "                                       are accepted, never issued (key rotation)\n"
    "Optional:\n"
    "  LISTEN_ADDRESS    host:port to serve on instead (IPv6 in brackets), such\n"
    "                    as 127.0.0.1:1323 or [::1]:1323\n"
    "  METRICS_ADDRESS   host:port that serves GET /metrics for Prometheus and\n"
    "                    GET /livez and /readyz, such as 127.0.0.1:9323; unset:\n"
    "                    none of them\n"
    "  DRAIN_SECONDS     1 to 3600: SIGTERM and SIGINT stop taking connections,\n"
    "                    finish the requests begun and exit 0 once none is left\n"
    "                    or after this many seconds; unset: they end it at once\n"
    "\n"
    "Options:\n"
    "  --help     display this help and exit\n"
    "  --version  output version information and exit\n"
    "  --check    read the settings as start-up does and exit: 0 and the signing\n"
    "             key's fingerprint (equal on instances that share a key), and the\n"
    "             accepted key's where it is set, or 2\n"
    "  --probe    ask GET / of the service on this host's loopback port 1323 (or\n"
    "             LISTEN_ADDRESS) and exit 0 on its greeting, else 1 (a health\n"
    "             check)\n"
    "\n"
    "Exit status: 0 on success, 1 when serving or the probe fails, 2 for bad\n"
    "settings or arguments.\n";

// Writes `text` to standard output; false if it could not all be written, so
// that a full disk or closed pipe shows in the exit status.
bool printAll(std::string_view text) {
  return std::fwrite(text.data(), 1, text.size(), stdout) == text.size() &&
         std::fflush(stdout) == 0;
}

// --check: the settings as start-up reads them, and the keys' fingerprints.
int check() {
  std::optional<latchkey::ServiceSettings> settings = readSettings();
  std::optional<ServingSettings> addresses = readServingSettings();
  if (!settings || !addresses) return 2;
  const bool accepting = !settings->acceptedSigningKey.empty();
  const std::string fingerprint = latchkey::keyFingerprint(settings->signingKey);
  const std::string accepted =
      accepting ? latchkey::keyFingerprint(settings->acceptedSigningKey) : std::string();
  if (fingerprint.empty() || (accepting && accepted.empty())) {
    std::cerr << "latchkey: cannot compute the signing key's fingerprint\n";
    return 1;
  }
  std::string line = "settings ok; signing key fingerprint " + fingerprint;
  if (accepting) line += "; accepted signing key fingerprint " + accepted;
  return printAll(line + "\n") ? 0 : 1;
}

// Handles the command line; the settings live in the environment. Returns the
// exit status when the process should end here instead of serving. One option
// at most: a second word is refused too, so that `--check --prob` (a typo)
// does not pass as a plain --check.
std::optional<int> handleArguments(int argc, char** argv) {
  if (argc < 2) return std::nullopt;
  const std::string_view arg = argv[1];
  const bool known = arg == "--help" || arg == "--version" || arg == "--check" || arg == "--probe";
  // No word is repeated: a mistyped option such as --key=... or a stray word
  // may be a secret pasted in the wrong place. A known option is safe to name.
  if (!known) {
    std::cerr << "latchkey: unknown option or argument (argument 1; not repeated here); settings "
                 "are read from the environment\n"
                 "Try 'latchkey --help' for more information.\n";
    return 2;
  }
  if (argc > 2) {
    std::cerr << "latchkey: " << arg << " takes no further argument (" << argc - 2
              << " given; not repeated here)\n"
                 "Try 'latchkey --help' for more information.\n";
    return 2;
  }
  if (arg == "--help") return printAll(kUsage) ? 0 : 1;
  if (arg == "--version") return printAll("latchkey " LATCHKEY_VERSION "\n") ? 0 : 1;
  if (arg == "--check") return check();
  return probe();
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

// Opens `server`'s listener on `address`, or ends the process with its FATAL
// line, which starts with `which` ("service listener: ") where there are two.
void listenOrEnd(latchkey::http::Server& server, const std::string& address,
                 latchkey::http::Logger& log, std::string_view which = {}) {
  if (auto failure = server.listen(address)) {
    log.fatal(std::string(which) + *failure);
    std::_Exit(1);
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

}  // namespace

int main(int argc, char** argv) {
  keepLargeBlocksMapped();
  holdStandardDescriptors();
  // A write to a pipe whose reader has gone then fails with EPIPE instead of ending the process.
  std::signal(SIGPIPE, SIG_IGN);
  if (std::optional<int> status = handleArguments(argc, argv)) return *status;
  std::optional<latchkey::ServiceSettings> settings = readSettings();
  std::optional<ServingSettings> addresses = readServingSettings();
  if (!settings || !addresses) return 2;
  std::vector<latchkey::KeyInfo> keys;
  if (!addresses->metrics.empty()) keys = keysInUse(*settings);

  latchkey::Service service(std::move(*settings));

  const bool colour = ::isatty(STDOUT_FILENO) == 1;
  latchkey::http::Logger log(STDOUT_FILENO, colour, "http");
  std::optional<latchkey::http::Server> server;
  try {
    server.emplace(service.router(), log);
  } catch (const std::exception& e) {
    // Each thread's event loop needs descriptors of its own.
    log.fatal(e.what());
    std::_Exit(1);
  }

  // Only with METRICS_ADDRESS: the counters, and one more server of one
  // thread that answers GET /metrics on that address and nothing else.
  std::optional<latchkey::Metrics> metrics;
  std::optional<latchkey::http::Server> metricsServer;
  if (!addresses->metrics.empty()) {
    try {
      metrics.emplace(server->loops(), service.router(), std::move(keys));
      metricsServer.emplace(metrics->router(), log, 1);
      server->countInto(metrics->counters());
    } catch (const std::exception& e) {
      log.fatal(e.what());
      std::_Exit(1);
    }
  }

  // Only with DRAIN_SECONDS: SIGTERM and SIGINT drain instead of ending the
  // process; without it no signal is handled.
  std::optional<latchkey::DrainOnSignal> drain;
  if (addresses->drainSeconds > 0)
    drain.emplace(*server, log, std::chrono::seconds(addresses->drainSeconds), [&metrics] {
      if (metrics) metrics->setReady(false);
      latchkey::notifySystemd("STOPPING=1");
    });

  writeOut(banner(colour));
  listenOrEnd(*server, addresses->listen, log, metricsServer ? "service listener: " : "");
  if (metricsServer) {
    listenOrEnd(*metricsServer, addresses->metrics, log, "metrics listener: ");
    metrics->setReady(true);
  }
  writeOut("\u21e8 http server started on " + paint(colour, "32", server->localAddress()) + "\n");
  std::thread metricsThread;
  if (metricsServer) {
    writeOut("\u21e8 metrics server started on " +
             paint(colour, "32", metricsServer->localAddress()) + "\n");
    metricsThread = std::thread([&] {
      std::string failure = metricsServer->serve();
      log.fatal(failure);
      std::_Exit(1);
    });
  }
  // Under systemd's Type=notify: the service answers from here on (the
  // listener is bound, and the kernel queues connections until a loop runs).
  latchkey::notifySystemd("READY=1");
  std::string failure = server->serve();
  log.fatal(failure);
  // Ends at once: connections still open are cut, not drained.
  std::_Exit(1);
}
