// The executable's listen addresses: LISTEN_ADDRESS, METRICS_ADDRESS, and what
// it binds and writes without them.
#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "process/process.hpp"
#include "support.hpp"

namespace latchkey {
namespace {

using testing::Env;
using testing::kServiceKey;
using testing::kServicePassword;
using testing::Process;
using testing::serviceSettings;

// A listening socket on 127.0.0.1 that holds a port the system picked.
class HeldPort {
 public:
  // The port in addr stays 0 from the empty initialiser, which makes bind take a free port of the
  // kernel's choice; getsockname can only tell which one once bind has succeeded. Listening as
  // well makes the port fully taken for any other process that tries to bind it.
  HeldPort() {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    EXPECT_EQ(::listen(fd_, 1), 0);
    socklen_t size = sizeof addr;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &size);
    port_ = ntohs(addr.sin_port);
  }
  // The port is held only as long as this object lives, so it has to outlast every process that is
  // meant to find the address in use.
  ~HeldPort() { ::close(fd_); }
  std::uint16_t port() const { return port_; }
  std::string address() const { return "127.0.0.1:" + std::to_string(port_); }

 private:
  int fd_ = -1;
  std::uint16_t port_ = 0;
};

// The local ports on which process `pid` listens (TCP, IPv4 and IPv6).
std::multiset<unsigned> listeningPorts(pid_t pid) {
  // A process's sockets are found in two steps: its descriptor links give the socket inodes, and
  // the kernel's TCP tables then tell which of those inodes are listening and on which port.
  std::set<std::string> inodes;
  const std::string fdDir = "/proc/" + std::to_string(pid) + "/fd";
  if (DIR* dir = ::opendir(fdDir.c_str())) {
    while (const dirent* e = ::readdir(dir)) {
      char target[256];
      // readlink writes no terminating NUL, so the string is built from the returned length.
      // Entries that are not links, such as "." and "..", make it fail and are skipped.
      const ssize_t n = ::readlink((fdDir + "/" + e->d_name).c_str(), target, sizeof target - 1);
      if (n <= 0) continue;
      const std::string link(target, static_cast<std::size_t>(n));
      // The link reads like "socket:[48213]", 14 characters: dropping the 8 of "socket:[" and the
      // closing bracket leaves 14 - 9 = 5, the inode "48213".
      if (link.starts_with("socket:[")) inodes.insert(link.substr(8, link.size() - 9));
    }
    ::closedir(dir);
  }
  // A multiset, so that two sockets on the same port, say one for IPv4 and one for IPv6, count as
  // two and a test that compares sizes or contents notices the extra one.
  std::multiset<unsigned> ports;
  for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
    std::ifstream in(table);
    std::string line;
    std::getline(in, line);  // the column names
    while (std::getline(in, line)) {
      std::istringstream f(line);
      std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
      // The fields are split by white space. The two queue sizes are joined by a colon and so are
      // the timer's two parts, so each pair is read as one word and the inode is the tenth.
      f >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >> timeout >>
          inode;
      // The tables list the sockets of every process in the network namespace, so the inode check
      // narrows them to this one. State 0A is LISTEN. The local port is the hexadecimal text after
      // the last colon: "0100007F:052B" gives 0x052B = 1323.
      if (state == "0A" && inodes.count(inode))
        ports.insert(std::stoul(local.substr(local.rfind(':') + 1), nullptr, 16));
    }
  }
  return ports;
}

// The line after the banner's nine.
std::string afterBanner(const std::string& out) {
  std::size_t pos = 0;
  for (int i = 0; i < 9 && pos != std::string::npos; ++i) pos = out.find('\n', pos) + 1;
  return pos == std::string::npos ? std::string() : out.substr(pos);
}

TEST(Addresses, WithoutTheNewSettingsOnlyPort1323IsBoundAndTheOutputIsUnchanged) {
  Process p(LATCHKEY_BINARY, serviceSettings());
  ASSERT_TRUE(p.waitForOutput("started on")) << p.out() << p.err();
  // Comparing the whole multiset also rules out a second listener, such as one for metrics that
  // nobody asked for.
  EXPECT_EQ(listeningPorts(p.pid()), (std::multiset<unsigned>{1323}));
  const auto r = testing::roundTrip(1323, testing::request("GET", "/metrics"));
  EXPECT_EQ(r.status, 404);
  EXPECT_EQ(r.body, R"({"message":"Not Found"})");
  EXPECT_EQ(afterBanner(p.out()), "\u21e8 http server started on [::]:1323\n");
  EXPECT_EQ(p.err(), "");
  // An empty value, as an env file's NAME= leaves it, counts as unset.
  Process empty(LATCHKEY_BINARY,
                serviceSettings({{"LISTEN_ADDRESS", ""}, {"METRICS_ADDRESS", ""}}));
  // The first process still holds port 1323, so a failure to bind it shows that the empty value
  // led to the default port. Status 1 is the bind failure; a value refused as malformed would end
  // with 2.
  EXPECT_EQ(empty.wait(), 1);  // port 1323 is the first one's
  EXPECT_NE(empty.out().find("listen tcp :1323: bind: address already in use"), std::string::npos)
      << empty.out();
}

TEST(Addresses, ServesOnTheListenAddressAndNamesWhatItBound) {
  Process p(LATCHKEY_BINARY, serviceSettings({{"LISTEN_ADDRESS", "127.0.0.1:0"}}));
  ASSERT_TRUE(p.waitForOutput("started on 127.0.0.1:")) << p.out() << p.err();
  const auto ports = listeningPorts(p.pid());
  // With port 0 the kernel picks the port, so the test learns it from the process's own socket and
  // then checks that the started line names the same one.
  ASSERT_EQ(ports.size(), 1u);
  const unsigned port = *ports.begin();
  EXPECT_NE(port, 1323u);
  // The earlier wait matched only the text before the port number; this one waits for the complete
  // line, line feed included.
  EXPECT_TRUE(
      p.waitForOutput("\u21e8 http server started on 127.0.0.1:" + std::to_string(port) + "\n"));
  EXPECT_EQ(testing::roundTrip(static_cast<std::uint16_t>(port), testing::request("GET", "/")).body,
            "Hello, World!");
  EXPECT_FALSE(testing::portAnswers(1323));
  // --probe asks the address that LISTEN_ADDRESS names.
  const std::string portText = std::to_string(port);
  const struct {
    std::string address;
    int status;
  } probes[] = {{"127.0.0.1:" + portText, 0},
                {":" + portText, 0},
                {"0.0.0.0:" + portText, 0},
                {"[::1]:" + portText, 1},
                {"127.0.0.1", 2}};
  for (const auto& probe : probes) {
    SCOPED_TRACE(probe.address);
    // The probe is given no key and no password, so it must work without the settings that the
    // service itself needs.
    Process asks(LATCHKEY_BINARY, {{"LISTEN_ADDRESS", probe.address}}, {"--probe"});
    EXPECT_EQ(asks.wait(), probe.status) << asks.err();
  }
}

TEST(Addresses, AnAddressInUseEndsWithAFatalLineNamingItAndItsListener) {
  HeldPort held;
  // With two listeners the line says which one failed; with one it is unchanged.
  const struct {
    Env env;
    std::string message;
  } cases[] = {
      {{{"LISTEN_ADDRESS", held.address()}}, "listen tcp " + held.address()},
      {{{"LISTEN_ADDRESS", held.address()}, {"METRICS_ADDRESS", "127.0.0.1:0"}},
       "service listener: listen tcp " + held.address()},
      {{{"METRICS_ADDRESS", held.address()}}, "metrics listener: listen tcp " + held.address()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    Process p(LATCHKEY_BINARY, serviceSettings(c.env));
    EXPECT_EQ(p.wait(), 1);
    const std::string out = p.out();
    EXPECT_EQ(out.find("started on"), std::string::npos) << out;
    EXPECT_NE(out.find("\"level\":\"FATAL\""), std::string::npos) << out;
    // The quote before the message and the closing brace after it pin the whole text: the case
    // with one listener would fail if its line began with "service listener: ".
    EXPECT_NE(out.find("\"message\":\"" + c.message + ": bind: address already in use\"}\n"),
              std::string::npos)
        << out;
  }
}

// Metrics on the service's own port could never be bound: refused like a
// malformed address, by --check and by start-up, before anything is bound.
TEST(Addresses, MetricsOnTheServicePortAreASettingsError) {
  // The first two cases leave LISTEN_ADDRESS unset and so clash with the default port 1323. The
  // others clash on 9323, by the same address or because one side names all addresses and thereby
  // covers the other's.
  const Env cases[] = {
      {{"METRICS_ADDRESS", ":1323"}},
      {{"METRICS_ADDRESS", "127.0.0.1:1323"}},
      {{"LISTEN_ADDRESS", "127.0.0.1:9323"}, {"METRICS_ADDRESS", "127.0.0.1:9323"}},
      {{"LISTEN_ADDRESS", "0.0.0.0:9323"}, {"METRICS_ADDRESS", "127.0.0.1:9323"}},
      {{"LISTEN_ADDRESS", "127.0.0.1:9323"}, {"METRICS_ADDRESS", ":9323"}},
  };
  for (const Env& env : cases) {
    SCOPED_TRACE(env.at("METRICS_ADDRESS"));
    for (const bool check : {false, true}) {
      Process p(LATCHKEY_BINARY, serviceSettings(env),
                check ? std::vector<std::string>{"--check"} : std::vector<std::string>{});
      // Status 2 marks a settings error. A clash found only when binding would end with 1, as an
      // address in use does.
      EXPECT_EQ(p.wait(), 2);
      EXPECT_EQ(p.out(), "");
      EXPECT_NE(p.err().find("the setting METRICS_ADDRESS names the port the service listens on"),
                std::string::npos)
          << p.err();
    }
  }
  EXPECT_FALSE(testing::portAnswers(1323));
  // Another address of the same port, or the same address with port 0, is fine.
  for (const char* metrics : {"[::1]:9323", "127.0.0.1:0"}) {
    Process p(LATCHKEY_BINARY,
              serviceSettings({{"LISTEN_ADDRESS", "127.0.0.1:9323"}, {"METRICS_ADDRESS", metrics}}),
              {"--check"});
    EXPECT_EQ(p.wait(), 0) << metrics << p.err();
  }
}

TEST(Addresses, AMalformedAddressIsASettingsError) {
  // Scope ids that name no interface parse as addresses but can never be bound.
  const char* values[] = {"1323",        "localhost:1323",  "::1:1323",          "127.0.0.1:99999",
                          "[1.2.3.4]:1", "[fe80::1%]:1323", "[fe80::1%999]:1323"};
  for (const char* setting : {"LISTEN_ADDRESS", "METRICS_ADDRESS"})
    for (const char* value : values) {
      SCOPED_TRACE(std::string(setting) + "=" + value);
      for (const bool check : {false, true}) {
        Process p(LATCHKEY_BINARY, serviceSettings({{setting, value}}),
                  check ? std::vector<std::string>{"--check"} : std::vector<std::string>{});
        EXPECT_EQ(p.wait(), 2);
        EXPECT_EQ(p.out(), "");
        EXPECT_NE(p.err().find(std::string("the setting ") + setting + " is not a listen address"),
                  std::string::npos)
            << p.err();
        // The message shows an example of a valid address. None of the refused values contains
        // this text, so finding it cannot come from a repeated value.
        EXPECT_NE(p.err().find("[::1]:1323"), std::string::npos) << p.err();
      }
    }
  // Both faults are told at once, beside a missing key.
  Process p(LATCHKEY_BINARY, {{"LISTEN_ADDRESS", "x"}, {"METRICS_ADDRESS", "y"}});
  EXPECT_EQ(p.wait(), 2);
  for (const char* mentioned : {"SIGNING_KEY", "LISTEN_ADDRESS", "METRICS_ADDRESS"})
    EXPECT_NE(p.err().find(mentioned), std::string::npos) << p.err();
  EXPECT_FALSE(testing::portAnswers(1323));
}

TEST(Addresses, MetricsAreServedOnTheirAddressOnly) {
  Process p(LATCHKEY_BINARY, serviceSettings({{"METRICS_ADDRESS", "127.0.0.1:0"}}));
  // The metrics line comes after the service's own started line, so once it is there both can be
  // compared.
  ASSERT_TRUE(p.waitForOutput("metrics server started on 127.0.0.1:")) << p.out() << p.err();
  const std::string lines = afterBanner(p.out());
  const std::string prefix =
      "\u21e8 http server started on [::]:1323\n"
      "\u21e8 metrics server started on 127.0.0.1:";
  // rfind with position 0 looks only at the start, so this asks whether the output begins with the
  // prefix.
  ASSERT_EQ(lines.rfind(prefix, 0), 0u) << lines;
  std::multiset<unsigned> ports = listeningPorts(p.pid());
  ASSERT_EQ(ports.size(), 2u);
  // One entry is 1323, as the started line says; taking it out of the two leaves the port picked
  // for metrics.
  ports.erase(ports.find(1323));
  const auto port = static_cast<std::uint16_t>(*ports.begin());
  EXPECT_EQ(lines.substr(prefix.size()), std::to_string(port) + "\n");

  EXPECT_EQ(testing::roundTrip(1323, testing::request("GET", "/")).status, 200);
  EXPECT_EQ(testing::roundTrip(1323, testing::request("GET", "/metrics")).status, 404);
  // The counters below are exact, so the order matters: one request for / and one for /metrics
  // have gone to the service before this scrape. Another request to either route ahead of it would
  // turn a 1 into a 2.
  const auto scrape = testing::roundTrip(port, testing::request("GET", "/metrics"));
  EXPECT_EQ(scrape.status, 200);
  EXPECT_EQ(scrape.header("Content-Type"), "text/plain; version=0.0.4; charset=utf-8");
  EXPECT_NE(scrape.body.find("latchkey_http_requests_total{route=\"/\",code=\"200\"} 1\n"),
            std::string::npos)
      << scrape.body;
  EXPECT_NE(scrape.body.find("latchkey_http_requests_total{route=\"unmatched\",code=\"404\"} 1\n"),
            std::string::npos);
  EXPECT_EQ(scrape.body.find(kServiceKey), std::string::npos);
  EXPECT_EQ(scrape.body.find(kServicePassword), std::string::npos);
  EXPECT_EQ(testing::roundTrip(port, testing::request("GET", "/")).status, 404);
  // The key's fingerprint is the one --check prints.
  Process check(LATCHKEY_BINARY, serviceSettings(), {"--check"});
  ASSERT_EQ(check.wait(), 0);
  // Without an accepted key or other named choices, the fingerprint is the last word of the line
  // that --check prints. Taking 16 characters, 8 bytes in hexadecimal, leaves out the line feed.
  const std::string fingerprint = check.out().substr(check.out().rfind(' ') + 1, 16);
  EXPECT_NE(scrape.body.find("latchkey_key_info{role=\"signing\",fingerprint=\"" + fingerprint +
                             "\"} 1\n"),
            std::string::npos)
      << check.out();
  EXPECT_EQ(scrape.body.find("role=\"accepted\""), std::string::npos);
  EXPECT_EQ(p.err(), "");
}

TEST(Addresses, MetricsShowTheAcceptedKeyByItsFingerprint) {
  const std::string accepted = "fedcba9876543210fedcba9876543210-old";
  const Env env = serviceSettings({{"ACCEPTED_SIGNING_KEY", accepted}});
  Process check(LATCHKEY_BINARY, env, {"--check"});
  ASSERT_EQ(check.wait(), 0);
  const std::string checked = check.out();
  // Both processes get the same keys, so the fingerprints that --check printed are the ones the
  // metrics must show.
  Env withMetrics = env;
  withMetrics["METRICS_ADDRESS"] = "127.0.0.1:0";
  Process p(LATCHKEY_BINARY, withMetrics);
  ASSERT_TRUE(p.waitForOutput("metrics server started on 127.0.0.1:")) << p.out() << p.err();
  std::multiset<unsigned> ports = listeningPorts(p.pid());
  ports.erase(ports.find(1323));
  const auto scrape = testing::roundTrip(static_cast<std::uint16_t>(*ports.begin()),
                                         testing::request("GET", "/metrics"));
  // --check: "settings ok; signing key fingerprint X; accepted signing key fingerprint Y".
  const struct {
    const char* role;
    const char* printed;
  } keys[] = {{"signing", "; signing key fingerprint "},
              {"accepted", "; accepted signing key fingerprint "}};
  for (const auto& key : keys) {
    // The leading "; " keeps the two labels apart: without it "signing key fingerprint " would
    // also match inside the accepted key's label.
    const std::size_t at = checked.find(key.printed);
    ASSERT_NE(at, std::string::npos) << checked;
    const std::string fingerprint = checked.substr(at + std::string(key.printed).size(), 16);
    EXPECT_NE(scrape.body.find(std::string("latchkey_key_info{role=\"") + key.role +
                               "\",fingerprint=\"" + fingerprint + "\"} 1\n"),
              std::string::npos)
        << key.role << "\n"
        << scrape.body;
  }
  // The accepted key is as secret as the signing key: only its fingerprint may appear.
  EXPECT_EQ(scrape.body.find(accepted), std::string::npos);
}

}  // namespace
}  // namespace latchkey
