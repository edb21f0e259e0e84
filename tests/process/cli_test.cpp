// The executable's command line: --help and --version answer on standard
// output and end at once, before any setting is read or the port is bound;
// --check reads the settings and ends; --probe asks the service on this host;
// every other argument, and any word after an option, is refused without
// being repeated.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/sha.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "process/process.hpp"

namespace latchkey {
namespace {

using testing::Process;
using Env = std::map<std::string, std::string>;

const std::string kKey = "0123456789abcdef0123456789abcdef-cli-key";
const std::string kPassword = "cli password";

TEST(CommandLine, HelpAndVersionAnswerWithoutReadingSettings) {
  const std::string version = std::string("latchkey ") + LATCHKEY_VERSION + "\n";
  // Valid settings, an unreadable file and none at all: with any of them a
  // process that read its settings would start serving or fail with 2.
  const Env settings[] = {
      {{"SIGNING_KEY", kKey}, {"LOGIN_PASSWORD", kPassword}},
      {{"SIGNING_KEY_FILE", "/nonexistent/key"}, {"LOGIN_PASSWORD", kPassword}},
      {},
  };
  struct Case {
    std::vector<std::string> args;
    bool help;  // else the version line
  } cases[] = {
      {{"--help"}, true},
      {{"--version"}, false},
  };
  for (const auto& env : settings) {
    for (const auto& c : cases) {
      SCOPED_TRACE(c.args[0] + (c.args.size() > 1 ? " " + c.args[1] : "") + ", " +
                   std::to_string(env.size()) + " settings");
      Process p(LATCHKEY_BINARY, env, c.args);
      ASSERT_EQ(p.wait(), 0) << p.out() << p.err();
      EXPECT_EQ(p.err(), "");
      const std::string out = p.out();
      if (c.help) {
        EXPECT_EQ(out.rfind("Usage: latchkey ", 0), 0u) << out;
        for (const char* mentioned :
             {"--help", "--version", "--check", "--probe", "1323", "SIGNING_KEY_FILE",
              "LOGIN_PASSWORD_FILE", "ACCEPTED_SIGNING_KEY_FILE"})
          EXPECT_NE(out.find(mentioned), std::string::npos) << mentioned;
      } else {
        EXPECT_EQ(out, version);
      }
      EXPECT_EQ(out.find(kKey), std::string::npos);
      EXPECT_EQ(out.find(kPassword), std::string::npos);
    }
  }
  EXPECT_FALSE(testing::portAnswers(1323));
}

TEST(CommandLine, RefusesOtherArgumentsWithoutRepeatingThem) {
  // Each case's words must not appear in standard error: any of them may be a
  // secret typed into the wrong place.
  const std::vector<std::vector<std::string>> cases = {
      {"--key=SECRET-c0ffee"},
      {"--signing-key", "SECRET-c0ffee"},
      {"-kSECRET-c0ffee"},
      {"--SECRET-c0ffee"},
      {"--help=SECRET-c0ffee"},
      {"-h"},
      {"--"},
      {"-"},
      {"SECRET-c0ffee"},
      {kKey},
      {""},
      {"\xff\xfe-SECRET"},
      // An unknown word before a known option is refused as it is met.
      {"--SECRET-c0ffee", "--help"},
      // A known option stands alone: whatever follows it is refused, a typo
      // (which would otherwise pass as a plain --check) or a stray word.
      {"--check", "SECRET-c0ffee"},
      {"--check", "--prob"},
      {"--version", "SECRET-c0ffee"},
      {"--version", "--help"},
      {"--help", "--SECRET-c0ffee"},
      {"--probe", ""},
      {"--check", "--check"},
  };
  const std::vector<std::string> known = {"--help", "--version", "--check", "--probe"};
  auto isKnown = [&](const std::string& w) {
    return std::find(known.begin(), known.end(), w) != known.end();
  };
  for (const auto& args : cases) {
    SCOPED_TRACE(args[0] + (args.size() > 1 ? " " + args[1] : ""));
    Process p(LATCHKEY_BINARY, {{"SIGNING_KEY", kKey}, {"LOGIN_PASSWORD", kPassword}}, args);
    ASSERT_EQ(p.wait(), 2) << p.out() << p.err();
    EXPECT_EQ(p.out(), "");
    const std::string err = p.err();
    // An unknown first word, or a known option with more after it.
    EXPECT_NE(err.find(isKnown(args[0]) ? "takes no further argument" : "unknown option"),
              std::string::npos)
        << err;
    EXPECT_NE(err.find("latchkey --help"), std::string::npos) << err;
    // Known options are no secret and may be named; no other word may.
    for (const auto& word : args) {
      if (word.size() > 2 && !isKnown(word)) {
        EXPECT_EQ(err.find(word), std::string::npos) << err;
      }
    }
    EXPECT_EQ(err.find("SECRET"), std::string::npos) << err;
    EXPECT_EQ(err.find(kKey), std::string::npos) << err;
  }
  EXPECT_FALSE(testing::portAnswers(1323));
}

// The fingerprint --check prints: SHA-256 over the label, its NUL and the key.
std::string expectedFingerprint(const std::string& key) {
  std::string input("latchkey signing key fingerprint v1",
                    sizeof "latchkey signing key fingerprint v1");
  input += key;
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(input.data()), input.size(), digest);
  char hex[17];
  for (int i = 0; i < 8; ++i) std::snprintf(hex + 2 * i, 3, "%02x", digest[i]);
  return hex;
}

TEST(CommandLine, CheckPrintsOnlyTheKeysFingerprint) {
  const std::string keyFile = "/tmp/latchkey-check-key-" + std::to_string(::getpid());
  {
    std::FILE* f = std::fopen(keyFile.c_str(), "w");
    std::fputs((kKey + "\n").c_str(), f);
    std::fclose(f);
  }
  struct Case {
    const char* name;
    Env env;
    std::string key;          // as the service uses it
    std::string acceptedKey;  // empty: none
  } cases[] = {
      {"values", {{"SIGNING_KEY", kKey}, {"LOGIN_PASSWORD", kPassword}}, kKey, ""},
      // The file's trailing line feed is dropped as at start-up: same key, same fingerprint.
      {"key file", {{"SIGNING_KEY_FILE", keyFile}, {"LOGIN_PASSWORD", kPassword}}, kKey, ""},
      {"other key", {{"SIGNING_KEY", kKey + "x"}, {"LOGIN_PASSWORD", kPassword}}, kKey + "x", ""},
      // Each key labelled, the accepted one after the signing key.
      {"accepted key",
       {{"SIGNING_KEY", kKey + "x"}, {"LOGIN_PASSWORD", kPassword}, {"ACCEPTED_SIGNING_KEY", kKey}},
       kKey + "x",
       kKey},
      {"accepted key file",
       {{"SIGNING_KEY", kKey + "x"},
        {"LOGIN_PASSWORD", kPassword},
        {"ACCEPTED_SIGNING_KEY_FILE", keyFile}},
       kKey + "x",
       kKey},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Process p(LATCHKEY_BINARY, c.env, {"--check"});
    ASSERT_EQ(p.wait(), 0) << p.err();
    std::string expected = "settings ok; signing key fingerprint " + expectedFingerprint(c.key);
    if (!c.acceptedKey.empty())
      expected += "; accepted signing key fingerprint " + expectedFingerprint(c.acceptedKey);
    EXPECT_EQ(p.out(), expected + "\n");
    EXPECT_EQ(p.err(), "");
  }
  EXPECT_NE(expectedFingerprint(kKey), expectedFingerprint(kKey + "x"));
  // A short key is accepted with the start-up warning.
  Process shortKey(LATCHKEY_BINARY, {{"SIGNING_KEY", "short"}, {"LOGIN_PASSWORD", kPassword}},
                   {"--check"});
  EXPECT_EQ(shortKey.wait(), 0);
  EXPECT_NE(shortKey.err().find("warning"), std::string::npos);
  EXPECT_EQ(shortKey.out().find("short"), std::string::npos);
  EXPECT_FALSE(testing::portAnswers(1323));
  std::remove(keyFile.c_str());
}

TEST(CommandLine, CheckRefusesBadSettingsAsStartUpDoes) {
  const Env cases[] = {
      {},
      {{"SIGNING_KEY", kKey}},
      {{"SIGNING_KEY", ""}, {"LOGIN_PASSWORD", kPassword}},
      {{"SIGNING_KEY", kKey}, {"SIGNING_KEY_FILE", "/etc/hostname"}, {"LOGIN_PASSWORD", kPassword}},
      {{"SIGNING_KEY_FILE", "/tmp"}, {"LOGIN_PASSWORD_FILE", "/nonexistent/password"}},
      {{"SIGNING_KEY", kKey}, {"LOGIN_PASSWORD", kPassword}, {"ACCEPTED_SIGNING_KEY", kKey}},
      {{"SIGNING_KEY", kKey}, {"LOGIN_PASSWORD", kPassword}, {"ACCEPTED_SIGNING_KEY_FILE", "/tmp"}},
      {{"SIGNING_KEY", kKey}, {"LOGIN_PASSWORD", kPassword}, {"DRAIN_SECONDS", "0"}},
  };
  for (const auto& env : cases) {
    SCOPED_TRACE(std::to_string(env.size()) + " settings");
    Process start(LATCHKEY_BINARY, env);
    ASSERT_EQ(start.wait(), 2);
    Process check(LATCHKEY_BINARY, env, {"--check"});
    ASSERT_EQ(check.wait(), 2);
    EXPECT_NE(check.err(), "");
    EXPECT_EQ(check.err(), start.err());
    EXPECT_EQ(check.out(), "");
  }
}

// Listens on port 1323 of one loopback address and answers every connection
// with `answer` (nothing at all when it is empty, holding the connection).
class FakeService {
 public:
  FakeService(bool ipv6, std::string answer) : answer_(std::move(answer)) {
    fd_ = ::socket(ipv6 ? AF_INET6 : AF_INET, SOCK_STREAM, 0);
    int on = 1;
    ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    int bound;
    if (ipv6) {
      ::setsockopt(fd_, IPPROTO_IPV6, IPV6_V6ONLY, &on, sizeof on);
      sockaddr_in6 a{};
      a.sin6_family = AF_INET6;
      a.sin6_port = htons(1323);
      a.sin6_addr = in6addr_loopback;
      bound = ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    } else {
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_port = htons(1323);
      a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      bound = ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    }
    EXPECT_EQ(bound, 0);
    EXPECT_EQ(::listen(fd_, 8), 0);
    thread_ = std::thread([this] { run(); });
  }
  ~FakeService() {
    stop_ = true;
    thread_.join();
    ::close(fd_);
  }

 private:
  void run() {
    std::vector<int> held;
    while (!stop_) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 20) <= 0) continue;
      int c = ::accept(fd_, nullptr, nullptr);
      if (c < 0) continue;
      if (answer_.empty()) {
        held.push_back(c);
        continue;
      }
      // Read the request's head, then answer and close.
      std::string in;
      char buf[1024];
      while (in.find("\r\n\r\n") == std::string::npos) {
        ssize_t n = ::recv(c, buf, sizeof buf, 0);
        if (n <= 0) break;
        in.append(buf, static_cast<std::size_t>(n));
      }
      ::send(c, answer_.data(), answer_.size(), MSG_NOSIGNAL);
      ::close(c);
    }
    for (int c : held) ::close(c);
  }

  int fd_ = -1;
  std::string answer_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

std::string answer(const std::string& status, const std::string& body) {
  return "HTTP/1.1 " + status + "\r\nContent-Length: " + std::to_string(body.size()) +
         "\r\nConnection: close\r\n\r\n" + body;
}

// The token options: each fault named, at start-up and by --check alike, and
// each choice that differs from the default named in --check's line.
TEST(CommandLine, TokenOptionsAreCheckedAndNamed) {
  const Env base = {{"SIGNING_KEY", kKey}, {"LOGIN_PASSWORD", kPassword}};
  const auto with = [&](Env more) {
    more.insert(base.begin(), base.end());
    return more;
  };
  const std::string range =
      " is not a whole number of seconds from 1 to 31536000 (the value is not repeated here)\n";
  const std::string order =
      "latchkey: the setting ACCESS_TOKEN_SECONDS is longer than REFRESH_TOKEN_SECONDS (or its "
      "default of 86400 where it is unset): an access token may not outlive the refresh token "
      "that renews it\n";
  struct Fault {
    Env env;
    std::string err;
  };
  std::vector<Fault> faults = {
      {{{"ACCESS_TOKEN_SECONDS", "0"}}, "latchkey: the setting ACCESS_TOKEN_SECONDS" + range},
      {{{"ACCESS_TOKEN_SECONDS", "31536001"}},
       "latchkey: the setting ACCESS_TOKEN_SECONDS" + range},
      {{{"ACCESS_TOKEN_SECONDS", "-60"}}, "latchkey: the setting ACCESS_TOKEN_SECONDS" + range},
      {{{"ACCESS_TOKEN_SECONDS", "15m"}}, "latchkey: the setting ACCESS_TOKEN_SECONDS" + range},
      {{{"REFRESH_TOKEN_SECONDS", "1e3"}}, "latchkey: the setting REFRESH_TOKEN_SECONDS" + range},
      {{{"REFRESH_TOKEN_SECONDS", " 900"}}, "latchkey: the setting REFRESH_TOKEN_SECONDS" + range},
      {{{"REFRESH_TOKEN_SECONDS", "99999999999999"}},
       "latchkey: the setting REFRESH_TOKEN_SECONDS" + range},
      {{{"ACCESS_TOKEN_SECONDS", "x"}, {"REFRESH_TOKEN_SECONDS", "y"}},
       "latchkey: the setting ACCESS_TOKEN_SECONDS" + range +
           "latchkey: the setting REFRESH_TOKEN_SECONDS" + range},
      {{{"ACCESS_TOKEN_SECONDS", "86401"}}, order},
      {{{"ACCESS_TOKEN_SECONDS", "601"}, {"REFRESH_TOKEN_SECONDS", "600"}}, order},
      {{{"REFRESH_TOKEN_SECONDS", "899"}}, order},
  };
  for (const char* value : {"String", "number", "string ", "1", "string,string"})
    faults.push_back({{{"TOKEN_SUBJECT", value}},
                      "latchkey: the setting TOKEN_SUBJECT is not one of: string (the value is "
                      "not repeated here)\n"});
  for (const char* value : {"Fingerprint", "kid", "fingerprint ", "1"})
    faults.push_back({{{"TOKEN_KEY_ID", value}},
                      "latchkey: the setting TOKEN_KEY_ID is not one of: fingerprint (the value is "
                      "not repeated here)\n"});
  for (const char* value : {"-1", "301", "5s", " 5", "1e2", "0x10", "99999999999999"})
    faults.push_back({{{"CLOCK_SKEW_SECONDS", value}},
                      "latchkey: the setting CLOCK_SKEW_SECONDS is not a whole number of seconds "
                      "from 0 to 300 (the value is not repeated here)\n"});
  for (const char* value : {"file", "STDOUT", "stdout ", "/dev/stdout", "1"})
    faults.push_back({{{"ACCESS_LOG", value}},
                      "latchkey: the setting ACCESS_LOG is not one of: stdout stderr (the value "
                      "is not repeated here)\n"});
  for (const auto& f : faults) {
    SCOPED_TRACE(f.err);
    for (const bool check : {false, true}) {
      Process p(LATCHKEY_BINARY, with(f.env),
                check ? std::vector<std::string>{"--check"} : std::vector<std::string>{});
      EXPECT_EQ(p.wait(), 2);
      EXPECT_EQ(p.out(), "");
      EXPECT_EQ(p.err(), f.err);
    }
  }
  const std::string ok = "settings ok; signing key fingerprint " + expectedFingerprint(kKey);
  struct Choice {
    Env env;
    std::string line;
  } choices[] = {
      // Unset, empty or set to the defaults: nothing more is named.
      {{{"ACCESS_TOKEN_SECONDS", ""}, {"REFRESH_TOKEN_SECONDS", ""}}, ok},
      {{{"ACCESS_TOKEN_SECONDS", "900"}, {"REFRESH_TOKEN_SECONDS", "86400"}}, ok},
      {{{"ACCESS_TOKEN_SECONDS", "1"}}, ok + "; ACCESS_TOKEN_SECONDS 1"},
      {{{"ACCESS_TOKEN_SECONDS", "31536000"}, {"REFRESH_TOKEN_SECONDS", "31536000"}},
       ok + "; ACCESS_TOKEN_SECONDS 31536000; REFRESH_TOKEN_SECONDS 31536000"},
      {{{"ACCESS_TOKEN_SECONDS", "600"}, {"REFRESH_TOKEN_SECONDS", "600"}},
       ok + "; ACCESS_TOKEN_SECONDS 600; REFRESH_TOKEN_SECONDS 600"},
      {{{"TOKEN_SUBJECT", ""}}, ok},
      {{{"TOKEN_SUBJECT", "string"}}, ok + "; TOKEN_SUBJECT string"},
      // 0 is the rule without the setting, and so not named.
      {{{"CLOCK_SKEW_SECONDS", ""}}, ok},
      {{{"CLOCK_SKEW_SECONDS", "0"}}, ok},
      {{{"CLOCK_SKEW_SECONDS", "1"}}, ok + "; CLOCK_SKEW_SECONDS 1"},
      {{{"TOKEN_KEY_ID", ""}}, ok},
      {{{"TOKEN_KEY_ID", "fingerprint"}}, ok + "; TOKEN_KEY_ID fingerprint"},
      {{{"ACCESS_LOG", ""}}, ok},
      {{{"ACCESS_LOG", "stdout"}}, ok + "; ACCESS_LOG stdout"},
      {{{"ACCESS_LOG", "stderr"}}, ok + "; ACCESS_LOG stderr"},
      // In one order, the table's.
      {{{"TOKEN_SUBJECT", "string"}, {"CLOCK_SKEW_SECONDS", "300"}, {"ACCESS_TOKEN_SECONDS", "60"}},
       ok + "; ACCESS_TOKEN_SECONDS 60; CLOCK_SKEW_SECONDS 300; TOKEN_SUBJECT string"},
  };
  for (const auto& c : choices) {
    SCOPED_TRACE(c.line);
    Process p(LATCHKEY_BINARY, with(c.env), {"--check"});
    EXPECT_EQ(p.wait(), 0) << p.err();
    EXPECT_EQ(p.out(), c.line + "\n");
    EXPECT_EQ(p.err(), "");
  }
  EXPECT_FALSE(testing::portAnswers(1323));
}

TEST(CommandLine, ProbeWantsTheGreeting) {
  const std::string greeting = answer("200 OK", "Hello, World!");
  // The silent service is waited for until the probe's own deadline; on a
  // clock ten times as fast, that is a tenth of its time.
  const Env fastClock =
      testing::withShim({{"LATCHKEY_CLOCK_SPEED", "10"}}, LATCHKEY_FAST_CLOCK_SHIM);
  struct Case {
    const char* name;
    std::optional<bool> ipv6;  // where a fake service listens; none: nothing listens
    std::string answer;
    int status;
    const char* mentions;  // in standard error when the probe fails
    Env env = {};
  } cases[] = {
      {"nothing listens", std::nullopt, "", 1, "refused"},
      {"greeting on IPv4", false, greeting, 0, ""},
      {"greeting on IPv6 only", true, greeting, 0, ""},
      {"not found", false, answer("404 Not Found", "{\"message\":\"Not Found\"}"), 1, "404"},
      {"other text", false, answer("200 OK", "Hello, World!!"), 1, "greeting"},
      {"not HTTP", false, "SSH-2.0-OpenSSH\r\n", 1, "not HTTP"},
      {"endless answer", false, answer("200 OK", std::string(8192, 'x')), 1, "too long"},
      {"silence", false, "", 1, "no answer within 3000 ms", fastClock},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::optional<FakeService> fake;
    if (c.ipv6) fake.emplace(*c.ipv6, c.answer);
    const auto start = std::chrono::steady_clock::now();
    Process p(LATCHKEY_BINARY, c.env, {"--probe"});
    EXPECT_EQ(p.wait(), c.status) << p.err();
    // Its own time-out ends a probe that gets no answer.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(6));
    EXPECT_EQ(p.out(), "");
    if (c.status == 0) {
      EXPECT_EQ(p.err(), "");
    } else {
      EXPECT_NE(p.err().find(c.mentions), std::string::npos) << p.err();
    }
  }
}

TEST(CommandLine, ProbeAnswersZeroForTheRunningService) {
  Process service(LATCHKEY_BINARY, {{"SIGNING_KEY", kKey}, {"LOGIN_PASSWORD", kPassword}});
  ASSERT_TRUE(service.waitForOutput("started on")) << service.out() << service.err();
  Process probe(LATCHKEY_BINARY, {}, {"--probe"});
  EXPECT_EQ(probe.wait(), 0) << probe.err();
  EXPECT_EQ(probe.err(), "");
  EXPECT_EQ(probe.out(), "");
}

}  // namespace
}  // namespace latchkey
