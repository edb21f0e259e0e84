// The metrics: what the service counts, as a scrape shows it, and the
// exposition's own rules.
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "http/errors.hpp"
#include "metrics.hpp"
#include "service.hpp"
#include "support.hpp"
#include "tokens.hpp"

namespace latchkey::testing {
namespace {

// The fixture's clock and the tokens from oneTokenPerOutcome are both built from this instant, so
// which tokens count as expired or not yet valid does not depend on when the test runs.
constexpr std::int64_t kNow = 1800000000;
// The service checks signatures with this key and the tests make their tokens with it. If the two
// differed, the tokens meant to pass would fail on their signature.
const std::string kKey = "metrics-test-signing-key-0123456789";
// The space matters: a form sends it as "metrics+pass", so the login test has two spellings of the
// password to look for in the exposition.
const std::string kPassword = "metrics pass";

// The samples of an exposition: each series (name and labels as written) and its value.
std::map<std::string, std::string> samples(const std::string& exposition) {
  // Keyed by the whole series text, so a series that appeared twice would keep its last value.
  std::map<std::string, std::string> out;
  std::istringstream lines(exposition);
  for (std::string line; std::getline(lines, line);) {
    // HELP and TYPE lines start with '#' and carry no sample.
    if (line.empty() || line[0] == '#') continue;
    // The value follows the last space, because a label value may hold spaces itself: a{b="c d"} 4
    // splits into a{b="c d"} and 4.
    const std::size_t space = line.rfind(' ');
    out[line.substr(0, space)] = line.substr(space + 1);
  }
  return out;
}

// The service in-process with metrics on, over two event loops.
class MetricsTest : public ::testing::Test {
 protected:
  // The order of these four members matters. Each is built from the ones above it, and destruction
  // runs in reverse, so the server goes before the counters its loops write to and before the
  // router it serves.
  TestClock clock_{at(kNow, 300)};
  Service service_{ServiceSettings{kKey, kPassword}, clock_.clock()};
  // The loop count of 2 matches the server's below, so that each event loop has counters of its
  // own. The signing fingerprint given here is what the login test expects in latchkey_key_info.
  Metrics metrics_{2, service_.router(), {{"signing", "0011223344556677"}}};
  TestServer server_{service_.router(), 2, &metrics_.counters()};

  // Each call opens a connection of its own, which the test of accepted connections relies on when
  // it adds up its total.
  Response send(const std::string& raw) { return roundTrip(server_.port(), raw); }
  // Takes a fresh exposition on each call, so repeated calls see counts move. The word "absent"
  // keeps a series that is not shown apart from one shown at "0".
  std::string value(const std::string& series) {
    auto all = samples(metrics_.exposition());
    auto it = all.find(series);
    return it == all.end() ? "absent" : it->second;
  }
  // A count that the serving loops may still be writing: the value once it
  // equals `expected`, or the last value seen within a few seconds.
  std::string settled(const std::string& series, const std::string& expected) {
    std::string seen;
    // 500 rounds of 10 ms bound the wait to about five seconds. The assignment inside the
    // condition leaves the latest reading in `seen`, so a timeout reports the actual value in the
    // failed comparison.
    for (int i = 0; i < 500 && (seen = value(series)) != expected; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return seen;
  }
};

TEST_F(MetricsTest, CountsRequestsByRouteAndStatus) {
  struct Case {
    std::string request;
    int times;
    const char* series;
  };
  // A wrong method on a known path stays under that path as 405. A trailing slash makes a
  // different path, and "OPTIONS *" names no path at all, so both count as "unmatched", the latter
  // with status 200.
  const Case cases[] = {
      {request("GET", "/"), 3, R"(latchkey_http_requests_total{route="/",code="200"})"},
      {request("POST", "/"), 1, R"(latchkey_http_requests_total{route="/",code="405"})"},
      {request("GET", "/private"), 2,
       R"(latchkey_http_requests_total{route="/private",code="400"})"},
      {request("GET", "/admin", {"Authorization: Bearer x.y.z"}), 1,
       R"(latchkey_http_requests_total{route="/admin",code="401"})"},
      {request("GET", "/nothing"), 2,
       R"(latchkey_http_requests_total{route="unmatched",code="404"})"},
      {request("GET", "/private/"), 1,
       R"(latchkey_http_requests_total{route="unmatched",code="404"})"},
      {"OPTIONS * HTTP/1.1\r\nHost: test\r\n\r\n", 1,
       R"(latchkey_http_requests_total{route="unmatched",code="200"})"},
  };
  // Cases may share a series, so their counts are summed first: /nothing twice and /private/ once
  // make 3 for the unmatched 404.
  std::map<std::string, int> expected;
  for (const Case& c : cases) {
    for (int i = 0; i < c.times; ++i) send(c.request);
    expected[c.series] += c.times;
  }
  for (const auto& [series, n] : expected)
    EXPECT_EQ(settled(series, std::to_string(n)), std::to_string(n)) << series;

  // The histogram of "/" holds the three greetings, its buckets adding up.
  const auto all = samples(metrics_.exposition());
  // The duration family has no code label, so the POST answered with 405 is counted together with
  // the GETs: 3 + 1 = 4.
  EXPECT_EQ(all.at(R"(latchkey_http_request_duration_seconds_count{route="/"})"), "4");
  EXPECT_EQ(all.at(R"(latchkey_http_request_duration_seconds_bucket{route="/",le="+Inf"})"), "4");
  std::uint64_t last = 0;
  // The bounds are in nanoseconds and the labels in seconds, printed with %g: 10000 becomes
  // "1e-05" and 250000000 becomes "0.25". A label written differently in the exposition makes at()
  // throw and fails the test.
  for (std::uint64_t bound : http::kDurationBounds) {
    char le[32];
    std::snprintf(le, sizeof le, "%g", static_cast<double>(bound) / 1e9);
    // Buckets are cumulative: each counts the requests at or below its bound, so the numbers may
    // stay level but must not fall as the bound grows.
    const std::uint64_t n = std::stoull(
        all.at(std::string(R"(latchkey_http_request_duration_seconds_bucket{route="/",le=")") + le +
               "\"}"));
    EXPECT_GE(n, last) << le;
    last = n;
  }
  EXPECT_GT(std::stod(all.at(R"(latchkey_http_request_duration_seconds_sum{route="/"})")), 0);
  // Routes that served nothing show no series.
  EXPECT_EQ(all.count(R"(latchkey_http_request_duration_seconds_count{route="/token"})"), 0u);
}

// The outcome label of each token check as dashboards and alert rules name
// it: written out here, never taken from the code that writes the exposition.
const std::map<std::optional<TokenFailure>, std::string>& outcomeLabels() {
  // An empty optional stands for a token that passed. Looking up a failure that has no entry here
  // throws, so a new TokenFailure tested below needs its label added by hand.
  static const std::map<std::optional<TokenFailure>, std::string> labels = {
      {std::nullopt, "admitted"},
      {TokenFailure::Segments, "segments"},
      {TokenFailure::HeaderEncoding, "header_encoding"},
      {TokenFailure::HeaderJson, "header_json"},
      {TokenFailure::Algorithm, "algorithm"},
      {TokenFailure::KeyRefused, "key_refused"},
      {TokenFailure::Signature, "signature"},
      {TokenFailure::ClaimsEncoding, "claims_encoding"},
      {TokenFailure::ClaimsJson, "claims_json"},
      {TokenFailure::Expired, "expired"},
      {TokenFailure::IssuedInFuture, "issued_in_future"},
      {TokenFailure::NotYetValid, "not_yet_valid"},
  };
  return labels;
}

// Each token goes through both checkers: the gate reads it from the Authorization header of GET
// /private, and the refresh check reads it from the JSON body of POST /token.
TEST_F(MetricsTest, CountsEachTokenCheckUnderItsOutcome) {
  const auto tokens = oneTokenPerOutcome(kKey, kNow);
  for (const OutcomeToken& t : tokens) {
    send(request("GET", "/private", {"Authorization: Bearer " + t.token}));
    send(request("POST", "/token", {"Content-Type: application/json"},
                 R"({"refresh_token":")" + t.token + R"("})"));
  }
  // A Basic header carries no bearer token, so the gate counts it as "missing" and not as one of
  // the token failures.
  send(request("GET", "/private", {"Authorization: Basic abc"}));
  const auto series = [](const char* checker, std::string_view outcome) {
    return std::string("latchkey_token_checks_total{checker=\"") + checker + "\",outcome=\"" +
           std::string(outcome) + "\"}";
  };
  for (const OutcomeToken& t : tokens) {
    const std::string& name = outcomeLabels().at(t.failure);
    SCOPED_TRACE(name);
    // POST /token accepts every HMAC algorithm under the key: HS384 passes there.
    const bool refreshAdmits = t.failure == TokenFailure::KeyRefused;
    EXPECT_EQ(settled(series("gate", name), "1"), "1");
    // Two tokens are left out here, since both end up under refresh "admitted": the valid one,
    // whose failure is empty, and the one the gate refuses as key_refused.
    if (t.failure && !refreshAdmits) {
      EXPECT_EQ(settled(series("refresh", name), "1"), "1");
    }
  }
  // The valid token and the HS384 token, one each.
  EXPECT_EQ(settled(series("refresh", "admitted"), "2"), "2");
  EXPECT_EQ(settled(series("refresh", "key_refused"), "0"), "0");
  EXPECT_EQ(settled(series("gate", "missing"), "1"), "1");
  // The "missing" outcome belongs to the gate alone. The refresh checker has no such series, not
  // even at zero.
  EXPECT_EQ(value(series("refresh", "missing")), "absent");
  // A header with text after its object fails as a header, whatever its
  // signature: no key is chosen and no MAC computed for it.
  const std::string trailing = makeToken(R"({"alg":"HS256"} x)", R"({"sub":1})", "another key");
  send(request("GET", "/private", {"Authorization: Bearer " + trailing}));
  // One from the table's own header_json token and one from the token just sent.
  EXPECT_EQ(settled(series("gate", "header_json"), "2"), "2");
  // Still the single count from the table, although the last token was signed with another key:
  // its header was refused before the signature was looked at.
  EXPECT_EQ(value(series("gate", "signature")), "1");
  // Token text must not leak into a label, whichever outcome the token had.
  const std::string exposition = metrics_.exposition();
  for (const OutcomeToken& t : tokens) EXPECT_EQ(exposition.find(t.token), std::string::npos);
}

// Series and label names are an interface that dashboards and alert rules
// depend on: every family, route, code and outcome is written out here. The
// counts are written directly, one into every route and status slot.
TEST_F(MetricsTest, SeriesAndLabelNamesAreFixed) {
  const char* const routes[] = {"/", "/login", "/private", "/admin", "/token"};
  // Twelve statuses but ten distinct labels: 299, -1 and 600 have no slot of their own and share
  // "other". The sizes expected below subtract 2 for that reason.
  const struct {
    int status;
    const char* code;
  } codes[] = {{200, "200"}, {400, "400"},   {401, "401"},  {404, "404"},
               {405, "405"}, {431, "431"},   {500, "500"},  {501, "501"},
               {503, "503"}, {299, "other"}, {-1, "other"}, {600, "other"}};
  // No request is sent in this test, so the writes to this one loop's counters are the whole of
  // the HTTP counts.
  http::LoopCounters& loop = metrics_.counters().loop(1);
  std::vector<std::pair<std::string, std::size_t>> slots;  // route label, slot
  for (const char* route : routes) {
    // match() reports the slot through its last argument, and the handler it returns is not
    // needed. GET will do for a path registered under another method too, because the slot belongs
    // to the path.
    std::size_t slot = http::kNoRoute;
    (void)service_.router().match("GET", route, slot);
    slots.emplace_back(route, slot);
  }
  slots.emplace_back("unmatched", http::kNoRoute);
  for (const auto& [route, slot] : slots)
    for (const auto& c : codes) loop.request(slot, c.status, std::chrono::microseconds(1));
  // Refusals have a slot for each status and no route, since a refused request is turned away
  // before it is routed.
  for (const auto& c : codes) loop.refusals[http::statusSlot(c.status)].add();
  const auto all = samples(metrics_.exposition());

  for (const auto& [route, slot] : slots) {
    SCOPED_TRACE(route);
    const std::string r = "route=\"" + route + "\"";
    for (const auto& c : codes) {
      const std::string series = "latchkey_http_requests_total{" + r + ",code=\"" + c.code + "\"}";
      ASSERT_EQ(all.count(series), 1u) << series;
    }
    // 299, -1 and 600, one request each.
    EXPECT_EQ(all.at("latchkey_http_requests_total{" + r + R"(,code="other"})"), "3");
    // One histogram per route takes in every status, so its count is the 12 requests written
    // above.
    EXPECT_EQ(all.at("latchkey_http_request_duration_seconds_count{" + r + "}"),
              std::to_string(std::size(codes)));
    EXPECT_EQ(all.count("latchkey_http_request_duration_seconds_sum{" + r + "}"), 1u);
    // A few bounds are spelled out to pin the label format. The full number of buckets is checked
    // with the families below.
    for (const char* le : {"1e-05", "0.25", "5", "+Inf"})
      EXPECT_EQ(
          all.count("latchkey_http_request_duration_seconds_bucket{" + r + ",le=\"" + le + "\"}"),
          1u)
          << le;
  }
  for (const auto& c : codes)
    EXPECT_EQ(all.count(std::string("latchkey_http_refusals_total{code=\"") + c.code + "\"}"), 1u)
        << c.code;
  EXPECT_EQ(all.at(R"(latchkey_http_refusals_total{code="other"})"), "3");

  // Token checks and logins show every outcome from the start, at zero.
  for (const auto& [failure, outcome] : outcomeLabels())
    for (const char* checker : {"gate", "refresh"})
      EXPECT_EQ(all.at(std::string("latchkey_token_checks_total{checker=\"") + checker +
                       "\",outcome=\"" + outcome + "\"}"),
                "0");
  EXPECT_EQ(all.at(R"(latchkey_token_checks_total{checker="gate",outcome="missing"})"), "0");
  for (const char* outcome : {"issued", "unknown_user", "wrong_password", "failed"})
    EXPECT_EQ(all.at(std::string("latchkey_logins_total{outcome=\"") + outcome + "\"}"), "0");
  // Nothing else: each family's series, counted.
  const std::map<std::string, std::size_t> families = {
      {"latchkey_http_requests_total", slots.size() * (std::size(codes) - 2)},
      {"latchkey_http_request_duration_seconds_bucket", slots.size() * 19},
      {"latchkey_http_request_duration_seconds_sum", slots.size()},
      {"latchkey_http_request_duration_seconds_count", slots.size()},
      {"latchkey_http_refusals_total", std::size(codes) - 2},
      {"latchkey_connections_accepted_total", 1},
      {"latchkey_connections_open", 1},
      {"latchkey_accept_errors_total", 1},
      {"latchkey_token_checks_total", 25},
      {"latchkey_logins_total", 4},
      {"latchkey_build_info", 1},
      {"latchkey_key_info", 1},
      {"process_cpu_seconds_total", 1},
      {"process_resident_memory_bytes", 1},
      {"process_virtual_memory_bytes", 1},
      {"process_open_fds", 1},
      {"process_max_fds", 1},
      {"process_start_time_seconds", 1},
  };
  // The sizes work out from the tables: 6 slots (5 routes and "unmatched") by 10 codes give 60
  // request series, and 6 by 19 give 114 buckets. The 25 token checks are 12 outcomes for 2
  // checkers plus the gate's "missing".
  std::map<std::string, std::size_t> seen;
  // A series without labels has no '{'. find() then returns npos and substr keeps the whole name.
  for (const auto& [series, value] : all) ++seen[series.substr(0, series.find('{'))];
  // Comparing whole maps makes an unexpected family fail as surely as a missing one. Adding a
  // metric therefore means adding it to the table above.
  EXPECT_EQ(seen, families);
}

TEST_F(MetricsTest, CountsLoginsByOutcomeAndShowsNoSecret) {
  const auto login = [&](const std::string& form) {
    return send(
        request("POST", "/login", {"Content-Type: application/x-www-form-urlencoded"}, form));
  };
  // The '+' decodes to a space, which gives kPassword.
  EXPECT_EQ(login("username=jon&password=metrics+pass").status, 200);
  EXPECT_EQ(login("username=jon&password=metrics+pass").status, 200);
  // An unknown user and a wrong password both get a plain 401. The counters checked below tell
  // them apart.
  EXPECT_EQ(login("username=jim&password=metrics+pass").status, 401);
  EXPECT_EQ(login("username=jon&password=not-the-one").status, 401);
  EXPECT_EQ(settled(R"(latchkey_logins_total{outcome="issued"})", "2"), "2");
  EXPECT_EQ(settled(R"(latchkey_logins_total{outcome="unknown_user"})", "1"), "1");
  EXPECT_EQ(settled(R"(latchkey_logins_total{outcome="wrong_password"})", "1"), "1");
  // Shown at zero and not absent, because login outcomes are listed from the start.
  EXPECT_EQ(value(R"(latchkey_logins_total{outcome="failed"})"), "0");
  const std::string exposition = metrics_.exposition();
  // The password is searched for both decoded and as the form sent it, along with the rejected
  // attempt, since a label could pick up either form.
  for (const std::string& secret :
       {kKey, kPassword, std::string("metrics+pass"), std::string("not-the-one")})
    EXPECT_EQ(exposition.find(secret), std::string::npos) << secret;
  EXPECT_NE(
      exposition.find(R"(latchkey_key_info{role="signing",fingerprint="0011223344556677"} 1)"),
      std::string::npos);
  EXPECT_NE(
      exposition.find(std::string(R"(latchkey_build_info{version=")") + LATCHKEY_VERSION + "\"} 1"),
      std::string::npos);
}

TEST_F(MetricsTest, CountsTheFramesRefusalsAndConnections) {
  // Requests written out raw: a repeated Host header, a 2 MiB header value and a transfer coding
  // other than plain chunked.
  const struct {
    std::string raw;
    int status;
  } refused[] = {
      {"GET / HTTP/1.1\r\nHost: a\r\nHost: b\r\n\r\n", 400},
      {"GET / HTTP/1.1\r\nHost: test\r\nX: " + std::string(2 * 1024 * 1024, 'x') + "\r\n\r\n", 431},
      {"GET / HTTP/1.1\r\nHost: test\r\nTransfer-Encoding: gzip, chunked\r\n\r\n", 501},
  };
  for (const auto& r : refused) EXPECT_EQ(send(r.raw).status, r.status);
  for (const char* code : {"400", "431", "501"})
    EXPECT_EQ(settled(std::string("latchkey_http_refusals_total{code=\"") + code + "\"}", "1"), "1")
        << code;
  // Refused requests reached no route.
  EXPECT_EQ(value(R"(latchkey_http_requests_total{route="/",code="200"})"), "absent");

  {
    // The inner block sets the lifetime of this connection: it stays open while the gauge is read
    // and closes at the brace.
    Client kept(server_.port());
    kept.send(request("GET", "/"));
    // Waiting for the answer makes sure the server has accepted the connection before its counters
    // are read.
    ASSERT_TRUE(kept.read());
    // Reaching 1 also means that the three refused connections have been counted as closed.
    EXPECT_EQ(settled("latchkey_connections_open", "1"), "1");
    // Three refused requests, each on its own connection, and the kept one.
    EXPECT_EQ(value("latchkey_connections_accepted_total"), "4");
  }
  // The server notices the close some time after the client has gone, so the gauge needs waiting
  // for.
  EXPECT_EQ(settled("latchkey_connections_open", "0"), "0");
  EXPECT_EQ(value("latchkey_accept_errors_total"), "0");
}

TEST_F(MetricsTest, TheMetricsRouterServesTheExpositionOnly) {
  // This server is given no counters, which is what keeps scrapes out of the service's own
  // figures.
  TestServer scrapes(metrics_.router(), 1);
  const Response r = roundTrip(scrapes.port(), request("GET", "/metrics"));
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.header("Content-Type"), "text/plain; version=0.0.4; charset=utf-8");
  EXPECT_NE(r.body.find("# TYPE latchkey_http_requests_total counter\n"), std::string::npos);
  // The leading line feed ties the match to the start of a line. In the HELP and TYPE lines the
  // name follows a space, so they cannot satisfy it.
  EXPECT_NE(r.body.find("\nprocess_start_time_seconds "), std::string::npos);
  EXPECT_EQ(roundTrip(scrapes.port(), request("GET", "/")).status, 404);
  EXPECT_EQ(roundTrip(scrapes.port(), request("POST", "/metrics")).status, 405);
  // Its own scrapes are not counted, and the service does not serve /metrics.
  EXPECT_EQ(send(request("GET", "/metrics")).status, 404);
  // Just the service's own GET /metrics above. Had the 404 from the scrape server been counted
  // too, this would read 2.
  EXPECT_EQ(settled(R"(latchkey_http_requests_total{route="unmatched",code="404"})", "1"), "1");
}

// The exposition's format, from counters written directly.
TEST(MetricsExposition, SumsTheLoopsAndWritesTheTextFormat) {
  http::Router router;
  // The handler does not run here. The route is needed for its path, which takes slot 0 and
  // supplies the label "/a".
  router.add("GET", "/a", [](http::RequestContext& ctx) -> http::net::awaitable<http::Outcome> {
    co_return ctx.text(200, "a");
  });
  Metrics m(3, router, {{"signing", "aaaa"}, {"acc\"ep\\ted\n", "bbbb"}});
  // 7 µs and 3 ms land on different loops but in one series. The sum is 0.003007 s, and the 3 ms
  // first appears in the 0.005 bucket, being above 0.0025.
  m.counters().loop(0).request(0, 200, std::chrono::microseconds(7));
  m.counters().loop(2).request(0, 200, std::chrono::milliseconds(3));
  // 9 s is longer than the last finite bound of 5 s, so it shows in the "+Inf" bucket alone.
  // Status 299 becomes "other".
  m.counters().loop(1).request(http::kNoRoute, 299, std::chrono::seconds(9));
  // Accepts and closes may be recorded by different loops, so open connections come from the
  // totals: 5 - 2 = 3.
  m.counters().loop(1).accepted.add(5);
  m.counters().loop(2).closed.add(2);
  m.counters().loop(0).refusals[http::statusSlot(431)].add();
  // Fixed figures in place of a reading of the real process make the output predictable, down to
  // the fraction in the start time.
  const ProcessFigures process{1.5, 4096, 8192, 7, 1024, 1800000000.25};
  const std::string text = m.exposition(&process);
  const auto all = samples(text);
  const std::map<std::string, std::string> expected = {
      {R"(latchkey_http_requests_total{route="/a",code="200"})", "2"},
      {R"(latchkey_http_requests_total{route="unmatched",code="other"})", "1"},
      {R"(latchkey_http_request_duration_seconds_bucket{route="/a",le="1e-05"})", "1"},
      {R"(latchkey_http_request_duration_seconds_bucket{route="/a",le="0.0025"})", "1"},
      {R"(latchkey_http_request_duration_seconds_bucket{route="/a",le="0.005"})", "2"},
      {R"(latchkey_http_request_duration_seconds_bucket{route="/a",le="+Inf"})", "2"},
      {R"(latchkey_http_request_duration_seconds_sum{route="/a"})", "0.003007"},
      {R"(latchkey_http_request_duration_seconds_count{route="/a"})", "2"},
      {R"(latchkey_http_request_duration_seconds_bucket{route="unmatched",le="5"})", "0"},
      {R"(latchkey_http_request_duration_seconds_bucket{route="unmatched",le="+Inf"})", "1"},
      {R"(latchkey_http_refusals_total{code="431"})", "1"},
      {"latchkey_connections_accepted_total", "5"},
      {"latchkey_connections_open", "3"},
      {R"(latchkey_key_info{role="signing",fingerprint="aaaa"})", "1"},
      // Label values escape a quote, a backslash and a line feed.
      {R"(latchkey_key_info{role="acc\"ep\\ted\n",fingerprint="bbbb"})", "1"},
      {"process_cpu_seconds_total", "1.5"},
      {"process_resident_memory_bytes", "4096"},
      {"process_virtual_memory_bytes", "8192"},
      {"process_open_fds", "7"},
      {"process_max_fds", "1024"},
      {"process_start_time_seconds", "1800000000.25"},
  };
  for (const auto& [series, v] : expected) {
    auto it = all.find(series);
    EXPECT_EQ(it == all.end() ? "absent" : it->second, v) << series;
  }
  // Every family has its HELP and TYPE lines once, before its samples.
  for (const char* family :
       {"latchkey_http_requests_total counter", "latchkey_http_request_duration_seconds histogram",
        "latchkey_connections_open gauge", "process_max_fds gauge"}) {
    const std::string type = std::string("# TYPE ") + family + "\n";
    // The first and last occurrence being the same rules out a second one. Two searches that both
    // find nothing would also agree, hence the next check.
    EXPECT_EQ(text.find(type), text.rfind(type)) << family;
    EXPECT_NE(text.find(type), std::string::npos) << family;
  }
  // More closes than accepts seen (loops read one after another) show no open connection.
  m.counters().loop(0).closed.add(10);
  // Closes now total 12 against 5 accepts. The gauge stops at 0 and does not go negative or wrap
  // around.
  EXPECT_EQ(samples(m.exposition(nullptr)).at("latchkey_connections_open"), "0");
  // Without process figures the process families are left out, not written as zeros.
  EXPECT_EQ(samples(m.exposition(nullptr)).count("process_open_fds"), 0u);
}

TEST(MetricsExposition, ReadsThisProcess) {
  ProcessFigures f;
  ASSERT_TRUE(readProcessFigures(f));
  EXPECT_GT(f.residentBytes, 0);
  // Standard input, output and error are normally open, which makes three.
  EXPECT_GE(f.openFds, 3);
  EXPECT_GE(f.maxFds, f.openFds);
  const double now =
      std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
  EXPECT_LE(f.startTimeSeconds, now + 1);
  // A test process is far younger than a day, so a start time counted from some other origin than
  // the epoch, or in another unit, falls outside this window.
  EXPECT_GT(f.startTimeSeconds, now - 24 * 3600);
}

TEST(MetricsRoutes, EachDistinctPathHasASlot) {
  http::Router router;
  const auto answer = [](http::RequestContext& ctx) -> http::net::awaitable<http::Outcome> {
    co_return ctx.text(200, "x");
  };
  router.add("GET", "/a", answer);
  router.add("POST", "/b", answer);
  router.add("POST", "/a", answer);
  // Slots follow the order in which paths first appear. The later POST /a adds a method to slot 0,
  // not a third path.
  EXPECT_EQ(router.paths(), (std::vector<std::string>{"/a", "/b"}));
  // Neither slot expected below, so the check passes only if match() writes the result.
  std::size_t route = 99;
  (void)router.match("POST", "/a", route);
  EXPECT_EQ(route, 0u);
  (void)router.match("GET", "/b", route);  // 405, counted under its path
  EXPECT_EQ(route, 1u);
  (void)router.match("GET", "/c", route);
  EXPECT_EQ(route, http::kNoRoute);
  // Paths beyond the table share the last slot, and keep their 405.
  http::Router many;
  // Twenty paths are more than the table has slots for, so the last of them, /p19, gets no slot of
  // its own.
  for (int i = 0; i < 20; ++i) many.add("GET", "/p" + std::to_string(i), answer);
  (void)many.match("GET", "/p19", route);
  EXPECT_EQ(route, http::kNoRoute);
  // match() returns a reference to the handler it chose, so equal addresses mean the same answer.
  // /p19 gets the same 405 handler as /p0, which has a slot, and not the handler for an unknown
  // path.
  const http::RequestHandler* notAllowed = &many.match("POST", "/p19", route);
  EXPECT_EQ(notAllowed, &many.match("POST", "/p0", route));
  EXPECT_NE(notAllowed, &many.match("POST", "/nothing", route));
}

// The statuses given as numbers where src/ answers: the first argument of an
// answering call (ctx.text(401, ...), StatusError e(400, ...)) and a status
// returned as is (return 431; in the refusals).
std::vector<int> answeredStatuses(std::string_view text) {
  std::vector<int> statuses;
  // Records a three-digit number at `at`, after any spaces, if one of the characters in `after`
  // follows it directly. "text(401, " gives 401, while "return 4310;" gives nothing because a
  // digit follows the first three.
  const auto statusAt = [&](std::size_t at, std::string_view after) {
    while (at < text.size() && text[at] == ' ') ++at;
    // The length test comes first, so the reads of text[at] and of the two characters after it
    // stay inside the text.
    if (at + 3 > text.size() || text[at] < '1' || text[at] > '5') return;
    for (std::size_t i = at; i < at + 3; ++i)
      if (text[i] < '0' || text[i] > '9') return;
    const std::string_view rest = text.substr(at + 3);
    if (rest.empty() || after.find(rest.front()) == std::string_view::npos) return;
    // A number that is not a status (return 256;) has no reason phrase.
    const int status = std::stoi(std::string(text.substr(at, 3)));
    if (http::reasonPhrase(status) != "<unknown-status>") statuses.push_back(status);
  };
  // A call is recorded when its status is followed by ',' or ')'. Statuses passed as variables or
  // named constants are not picked up, and a new answering function has to be added to this list
  // to be covered.
  for (std::string_view call : {"text(", "jsonObject(", "statusOnly(", "answerError(", "start(",
                                "refuse(", "StatusError(", "StatusError e("})
    for (std::size_t at = text.find(call); at != std::string_view::npos;
         at = text.find(call, at + 1))
      statusAt(at + call.size(), ",)");
  // "return " is 7 characters long, and the number must be followed by ';'.
  for (std::size_t at = text.find("return "); at != std::string_view::npos;
       at = text.find("return ", at + 1))
    statusAt(at + 7, ";");
  return statuses;
}

// Every status that src/ answers with is counted under its own number, not as
// "other".
TEST(MetricsStatuses, EveryStatusTheServiceAnswersIsCounted) {
  // Collected over the whole tree so that the last check can tell a clean pass from a scan that
  // matched nothing.
  std::set<int> found;
  const std::filesystem::path src = std::filesystem::path(LATCHKEY_TEST_DIR) / ".." / "src";
  for (const auto& entry : std::filesystem::recursive_directory_iterator(src)) {
    const std::string ext = entry.path().extension().string();
    if (ext != ".cpp" && ext != ".hpp") continue;
    std::ifstream in(entry.path());
    // The extra parentheses around the first iterator keep this from being parsed as a function
    // declaration.
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    for (const int status : answeredStatuses(text)) {
      found.insert(status);
      EXPECT_NE(http::statusSlot(status), http::kOtherStatus)
          << status << " is answered in " << entry.path().filename() << " but not counted";
    }
  }
  // The reading finds the answers it is meant to find.
  for (int status : {200, 400, 401, 431, 501, 503}) EXPECT_TRUE(found.contains(status)) << status;
}

}  // namespace
}  // namespace latchkey::testing
