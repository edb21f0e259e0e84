// Chunked bodies whose trailer fields are larger than all the rest of the
// request: the request's method, target, query and header fields must still be
// what the head said once the body has been read, whether a handler reads it or
// the connection drops it before the next request, and the connection must stay
// in step.
#include <malloc.h>

#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include "service_fixture.hpp"

namespace latchkey::testing {
namespace {

// A head larger than the 128 KiB from which glibc maps each block by itself,
// and a trailer larger than the head and what arrives with it, yet well within
// the read buffer.
constexpr std::size_t kFieldSize = 200000;
constexpr std::size_t kTrailerSize = 300000;

const std::string kGreetingRequest = "GET / HTTP/1.1\r\nHost: test\r\n\r\n";

// A chunked request head with one field of kFieldSize bytes among `headers`.
std::string largeHead(std::string_view method, std::string_view target,
                      const std::vector<std::string>& headers) {
  std::string r;
  r.reserve(kFieldSize + 4096);
  r.append(method).append(" ").append(target).append(" HTTP/1.1\r\nHost: test\r\n");
  for (const std::string& h : headers) r.append(h).append("\r\n");
  r.append("Transfer-Encoding: chunked\r\nX-Large: ").append(kFieldSize, 'a').append("\r\n\r\n");
  return r;
}

// `data` as one chunk (none when it is empty), the last chunk, and a trailer
// field of kTrailerSize bytes.
std::string chunkedBody(std::string_view data) {
  std::string b;
  b.reserve(data.size() + kTrailerSize + 64);
  if (!data.empty()) {
    char size[20];
    std::snprintf(size, sizeof size, "%zx\r\n", data.size());
    b.append(size).append(data).append("\r\n");
  }
  b.append("0\r\nX-Trailer: ").append(kTrailerSize, 'b').append("\r\n\r\n");
  return b;
}

class LargeTrailerTest : public ServiceTest {
 protected:
  // glibc gives each block of 128 KiB or more a mapping of its own and unmaps
  // it when the block is freed, so that reading a freed block faults even
  // without a sanitizer; but freeing such a block raises that bound for the
  // blocks made after it. Pinned, the bound stays whatever this process freed
  // before (the large requests built here among them).
  static void SetUpTestSuite() { mallopt(M_MMAP_THRESHOLD, 128 * 1024); }

  // The request after the large one on the same connection is answered, and so
  // is another client.
  void expectStillServing(Client& client) {
    auto next = client.read();
    ASSERT_TRUE(next.has_value()) << "no answer to the request that followed";
    EXPECT_EQ(next->status, 200);
    EXPECT_EQ(next->body, "Hello, World!");
    auto other = get("/");
    EXPECT_EQ(other.status, 200);
    EXPECT_EQ(other.body, "Hello, World!");
  }
};

struct TrailerCase {
  std::string name;
  std::string method;
  std::string target;
  std::vector<std::string> headers;
  std::string data;  // the body's one chunk
  int status;
  std::string body;  // the answer's
};

// Named in test names and failures by its name alone.
void PrintTo(const TrailerCase& c, std::ostream* os) {
  *os << c.name;
}

class LargeTrailerRouteTest : public LargeTrailerTest,
                              public ::testing::WithParamInterface<TrailerCase> {};

TEST_P(LargeTrailerRouteTest, AnswersFromTheHeadItWasSent) {
  const TrailerCase& c = GetParam();
  const bool head = c.method == "HEAD";
  Client client(port());
  ASSERT_TRUE(client.send(largeHead(c.method, c.target, c.headers) + chunkedBody(c.data) +
                          kGreetingRequest));
  auto r = client.read(head);
  ASSERT_TRUE(r.has_value()) << "no answer";
  EXPECT_EQ(r->status, c.status);
  EXPECT_EQ(r->body, c.body);
  if (!head) {
    EXPECT_EQ(r->header("Content-Type"), "application/json; charset=UTF-8");
  }
  EXPECT_FALSE(r->has("Connection"));
  expectStillServing(client);
}

INSTANTIATE_TEST_SUITE_P(
    Routes, LargeTrailerRouteTest,
    ::testing::Values(
        // No route: the body is read and dropped after the answer is made.
        TrailerCase{"unrouted", "POST", "/nothing", {}, "", 404, R"({"message":"Not Found"})"},
        TrailerCase{"unrouted_head", "HEAD", "/nothing", {}, "", 404, ""},
        // The login form is read to its end, trailer and all, before its
        // fields and the query string are looked at.
        TrailerCase{"login_without_fields",
                    "POST",
                    "/login?q=1",
                    {"Content-Type: application/x-www-form-urlencoded"},
                    "",
                    401,
                    R"({"message":"Unauthorized"})"},
        TrailerCase{"login_wrong_password",
                    "POST",
                    "/login?username=jon",
                    {"Content-Type: application/x-www-form-urlencoded"},
                    "password=wrong",
                    401,
                    R"({"message":"Unauthorized"})"},
        TrailerCase{"token_not_a_token",
                    "POST",
                    "/token",
                    {"Content-Type: application/json"},
                    R"({"refresh_token":"not.a.token"})",
                    500,
                    R"({"message":"Internal Server Error"})"}),
    [](const ::testing::TestParamInfo<TrailerCase>& info) { return info.param.name; });

// The body, trailer included, is sent only once the server has parsed the head
// and asked for it with "100 Continue".
TEST_F(LargeTrailerTest, TrailerSentAfterTheHeadWasRead) {
  Client client(port());
  ASSERT_TRUE(client.send(
      largeHead("POST", "/login?pretty",
                {"Content-Type: application/x-www-form-urlencoded", "Expect: 100-continue"})));
  auto interim = client.read();
  ASSERT_TRUE(interim.has_value());
  ASSERT_EQ(interim->status, 100);
  ASSERT_TRUE(client.send(chunkedBody("username=jon&password=s3cret+pass") + kGreetingRequest));
  auto r = client.read();
  ASSERT_TRUE(r.has_value()) << "no answer";
  ASSERT_EQ(r->status, 200) << r->body;
  const TokenPair pair = pairOf(*r);
  EXPECT_EQ(claimsOf(pair.access_token), accessClaims(kNow));
  // Still the query of the head: pretty-printed.
  EXPECT_EQ(r->body, "{\n  \"access_token\": \"" + pair.access_token +
                         "\",\n  \"refresh_token\": \"" + pair.refresh_token + "\"\n}");
  expectStillServing(client);
}

}  // namespace
}  // namespace latchkey::testing
