#include "log/access_line.hpp"

#include <gtest/gtest.h>

#include <string>

namespace latchkey {
namespace {

AccessEntry entry() {
  AccessEntry e;
  e.when = std::chrono::system_clock::time_point(std::chrono::seconds(0));
  e.peerAddress = "127.0.0.1";
  e.peerPort = 40000;
  e.method = "GET";
  e.route = "/private";
  e.status = 200;
  e.outcome = "admitted";
  e.micros = 17;
  e.bytesSent = 140;
  return e;
}

bool hasNoControlOrEscape(const std::string& line) {
  for (std::size_t i = 0; i + 1 < line.size(); ++i) {
    const auto c = static_cast<unsigned char>(line[i]);
    if (c < 0x20 || c >= 0x7F || c == '\\') return false;
  }
  return line.back() == '\n';
}

TEST(AccessLine, WritesEveryField) {
  setenv("TZ", "UTC", 1);
  tzset();
  EXPECT_EQ(formatAccessLine(entry()),
            R"({"time":"1970-01-01T00:00:00Z","peer":"127.0.0.1","port":40000,"method":"GET",)"
            R"("route":"/private","status":200,"outcome":"admitted","micros":17,"bytes":140})"
            "\n");
  // The text kept for one second serves its fractions, and the next second's.
  AccessEntry later = entry();
  for (auto [ns, time] :
       {std::pair{1'500'000'000LL, "00:00:01.5Z"}, std::pair{1'000'000'010LL, "00:00:01.00000001Z"},
        std::pair{2'000'000'000LL, "00:00:02Z"}}) {
    later.when = std::chrono::system_clock::time_point(
        std::chrono::duration_cast<std::chrono::system_clock::duration>(
            std::chrono::nanoseconds(ns)));
    EXPECT_TRUE(
        formatAccessLine(later).starts_with(std::string(R"({"time":"1970-01-01T)") + time + "\","))
        << formatAccessLine(later);
  }
  AccessEntry refused = entry();
  refused.route = {};
  refused.outcome = {};
  refused.status = 431;
  const std::string line = formatAccessLine(refused);
  EXPECT_NE(line.find(R"("route":"unmatched","status":431,"micros")"), std::string::npos) << line;
}

// Whatever a client puts where a field comes from, the line holds only the
// fixed words, printable ASCII and no quote that ends a field early.
TEST(AccessLine, ClientBytesCannotReachTheLine) {
  const std::string huge = "/" + std::string(1 << 20, 'a');
  const std::string controls = "/private\r\n{\"x\":1}\x1b[31m";
  struct Case {
    const char* what;
    AccessEntry e;
    std::string_view expected;
  };
  AccessEntry longRoute = entry(), controlRoute = entry(), method = entry(), peer = entry(),
              outcome = entry();
  longRoute.route = huge;
  controlRoute.route = controls;
  method.method = "G\"ET\n";
  peer.peerAddress = "1.2.3.4\"\n";
  outcome.outcome = "admitted\",\"x";
  const Case cases[] = {
      {"a 1 MiB path", longRoute, R"("route":"unmatched")"},
      {"a path with control bytes", controlRoute, R"("route":"unmatched")"},
      {"a method not standard", method, R"("method":"other")"},
      {"an address not numeric", peer, R"("peer":"unknown")"},
      {"an outcome not a name", outcome, R"("status":200,"micros")"},
  };
  for (const Case& c : cases) {
    const std::string line = formatAccessLine(c.e);
    EXPECT_NE(line.find(c.expected), std::string::npos) << c.what << ": " << line;
    EXPECT_TRUE(hasNoControlOrEscape(line)) << c.what;
    EXPECT_LT(line.size(), 400u) << c.what;
  }
}

}  // namespace
}  // namespace latchkey
