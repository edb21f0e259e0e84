// The HTTP frame over real sockets: routing, middleware order, error answers,
// rendering and the HTTP/1.x protocol rules.
#include <atomic>
#include <chrono>
#include <cstdio>
#include <memory>
#include <regex>
#include <stdexcept>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "support.hpp"

namespace latchkey::http {
namespace {

using testing::Client;
using testing::request;
using testing::roundTrip;

// Appends a mark to the request's trace slot, so tests can see the order.
void mark(RequestContext& ctx, const std::string& what) {
  const std::string* trace = ctx.get<std::string>("trace");
  ctx.set("trace", (trace ? *trace + " " : std::string()) + what);
}

Middleware marking(std::string name, bool pass = true) {
  return [name, pass](RequestHandler next) -> RequestHandler {
    return [name, pass, next](RequestContext& ctx) -> net::awaitable<Outcome> {
      mark(ctx, name);
      if (!pass) co_return StatusError(403, name + " refused");
      co_return co_await next(ctx);
    };
  };
}

net::awaitable<Outcome> answerTrace(RequestContext& ctx) {
  mark(ctx, "handler");
  co_return ctx.text(200, *ctx.get<std::string>("trace"));
}

// Reads the whole body and answers its length.
net::awaitable<Outcome> bodyLength(RequestContext& ctx) {
  std::size_t total = 0;
  for (;;) {
    const BodyChunk chunk = ctx.readBodyChunk();
    if (chunk.state == BodyState::wait) {
      co_await ctx.awaitBody();
      continue;
    }
    if (chunk.state == BodyState::failed) co_return InternalError{"body failed"};
    if (chunk.state == BodyState::end) break;
    total += chunk.bytes.size();
  }
  co_return ctx.text(200, std::to_string(total));
}

// Set when the value that /stored keeps in its request is destroyed.
std::atomic<bool> storedValueReleased{false};

// Marks storedValueReleased when the one moved into the request goes.
struct StoredValue {
  bool owner = true;
  StoredValue() = default;
  StoredValue(StoredValue&& o) noexcept : owner(std::exchange(o.owner, false)) {}
  ~StoredValue() {
    if (owner) storedValueReleased = true;
  }
};

class FrameTest : public ::testing::Test {
 protected:
  static Router makeRouter() {
    Router r;
    r.add("GET", "/", [](RequestContext& ctx) -> net::awaitable<Outcome> {
      co_return ctx.text(200, "Hello, World!");
    });
    r.add("POST", "/login",
          [](RequestContext& ctx) -> net::awaitable<Outcome> { co_return ctx.text(200, "login"); });
    r.add("GET", "/private", answerTrace, {marking("first"), marking("second")});
    r.add("GET", "/refused", answerTrace, {marking("first", false), marking("second")});
    r.add("POST", "/echo", bodyLength);
    r.add("POST", "/stored", [](RequestContext& ctx) -> net::awaitable<Outcome> {
      ctx.set("value", StoredValue{});
      co_return ctx.text(200, "stored");
    });
    r.add("GET", "/status", [](RequestContext&) -> net::awaitable<Outcome> {
      co_return StatusError(418, "short and stout");
    });
    r.add("GET", "/internal", [](RequestContext&) -> net::awaitable<Outcome> {
      co_return InternalError{"database password is hunter2"};
    });
    r.add("GET", "/late", [](RequestContext& ctx) -> net::awaitable<Outcome> {
      (void)ctx.text(202, "started");
      co_return InternalError{"failed after answering"};
    });
    r.add("GET", "/twice", [](RequestContext& ctx) -> net::awaitable<Outcome> {
      (void)ctx.text(201, "one ");
      co_return ctx.text(500, "two");
    });
    r.add("GET", "/throws", [](RequestContext&) -> net::awaitable<Outcome> {
      throw std::runtime_error("boom");
      co_return Outcome{};
    });
    r.add("GET", "/json", [](RequestContext& ctx) -> net::awaitable<Outcome> {
      co_return ctx.jsonObject(200, {{"zeta", "<&>"}, {"alpha", "1"}});
    });
    return r;
  }

  Router router_ = makeRouter();
  testing::TestServer server_{router_};
  std::uint16_t port() const { return server_.port(); }
};

struct RouteCase {
  const char* method;
  const char* target;
  int status;
  const char* body;
};

TEST_F(FrameTest, RoutesByExactMethodAndPath) {
  const RouteCase cases[] = {
      {"GET", "/", 200, "Hello, World!"},
      {"GET", "/?pretty", 200, "Hello, World!"},
      {"GET", "/nothing", 404, R"({"message":"Not Found"})"},
      {"GET", "/nothing?pretty=false", 404, "{\n  \"message\": \"Not Found\"\n}"},
      {"POST", "/", 405, R"({"message":"Method Not Allowed"})"},
      {"OPTIONS", "/login", 405, R"({"message":"Method Not Allowed"})"},
      {"GET", "/login", 405, R"({"message":"Method Not Allowed"})"},
      {"get", "/", 405, R"({"message":"Method Not Allowed"})"},
      {"POST", "/private", 405, R"({"message":"Method Not Allowed"})"},
      {"GET", "/private/", 404, R"({"message":"Not Found"})"},
      {"GET", "/Private", 404, R"({"message":"Not Found"})"},
      {"GET", "//private", 404, R"({"message":"Not Found"})"},
      {"GET", "/./private", 404, R"({"message":"Not Found"})"},
      {"GET", "/%70rivate", 404, R"({"message":"Not Found"})"},
      {"GET", "/private?x=1", 200, "first second handler"},
      {"GET", "http://test/private?x=1", 200, "first second handler"},
      {"GET", "/refused", 403, R"({"message":"first refused"})"},
      // Only OPTIONS * is answered by the server itself.
      {"GET", "*", 404, R"({"message":"Not Found"})"},
      {"POST", "*", 404, R"({"message":"Not Found"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.target);
    auto r = roundTrip(port(), request(c.method, c.target));
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.body, c.body);
    EXPECT_FALSE(r.has("Allow"));
    EXPECT_TRUE(r.has("Date"));
    if (c.status == 200 && std::string_view(c.body).front() != '{')
      EXPECT_EQ(r.header("Content-Type"), "text/plain; charset=UTF-8");
    else
      EXPECT_EQ(r.header("Content-Type"), "application/json; charset=UTF-8");
  }
}

// The answer's head as written, byte for byte, with its Date value checked for
// the IMF-fixdate form and then left out of the comparison.
TEST_F(FrameTest, AnswerHeadsAreWrittenExactly) {
  const struct {
    const char* name;
    std::string request;
    std::string head;  // with "<date>" for the Date value
  } cases[] = {
      {"kept", request("GET", "/"),
       "HTTP/1.1 200 OK\r\nContent-Type: text/plain; charset=UTF-8\r\nDate: <date>\r\n"
       "Content-Length: 13\r\n"},
      {"closed", "GET / HTTP/1.1\r\nHost: t\r\nConnection: close\r\n\r\n",
       "HTTP/1.1 200 OK\r\nContent-Type: text/plain; charset=UTF-8\r\nDate: <date>\r\n"
       "Content-Length: 13\r\nConnection: close\r\n"},
      {"kept 1.0", "GET / HTTP/1.0\r\nConnection: keep-alive\r\n\r\n",
       "HTTP/1.1 200 OK\r\nContent-Type: text/plain; charset=UTF-8\r\nDate: <date>\r\n"
       "Content-Length: 13\r\nConnection: keep-alive\r\n"},
      // The same status with another type: a head is not reused for it.
      {"200 of another type", request("GET", "/json"),
       "HTTP/1.1 200 OK\r\nContent-Type: application/json; charset=UTF-8\r\nDate: <date>\r\n"
       "Content-Length: 41\r\n"},
      {"HEAD, no type", request("HEAD", "/"),
       "HTTP/1.1 405 Method Not Allowed\r\nDate: <date>\r\nContent-Length: 0\r\n"},
      {"error", request("GET", "/nothing"),
       "HTTP/1.1 404 Not Found\r\nContent-Type: application/json; charset=UTF-8\r\n"
       "Date: <date>\r\nContent-Length: 23\r\n"},
  };
  const std::regex date(
      "Date: [A-Z][a-z]{2}, [0-9]{2} [A-Z][a-z]{2} [0-9]{4} "
      "[0-9]{2}:[0-9]{2}:[0-9]{2} GMT\r\n");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Client client(port());
    client.send(c.request);
    auto r = client.read(true);
    ASSERT_TRUE(r);
    std::smatch m;
    ASSERT_TRUE(std::regex_search(r->head, m, date)) << r->head;
    EXPECT_EQ(std::string(m.prefix()) + "Date: <date>\r\n" + std::string(m.suffix()), c.head);
  }
}

TEST_F(FrameTest, HeadAndOptionsAreNotAnsweredAutomatically) {
  for (auto [target, status] : {std::pair{"/", 405}, {"/nothing", 404}}) {
    auto r = roundTrip(port(), request("HEAD", target), true);
    EXPECT_EQ(r.status, status) << target;
    EXPECT_FALSE(r.has("Content-Type")) << target;
    EXPECT_EQ(r.header("Content-Length"), "0") << target;
  }
  auto r = roundTrip(port(), "OPTIONS * HTTP/1.1\r\nHost: test\r\n\r\n");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.header("Content-Length"), "0");
  EXPECT_EQ(r.body, "");
}

TEST_F(FrameTest, ErrorConversion) {
  struct Case {
    const char* target;
    int status;
    const char* body;
  } cases[] = {
      {"/status", 418, R"({"message":"short and stout"})"},
      {"/internal", 500, R"({"message":"Internal Server Error"})"},
      {"/late", 202, "started"},
      {"/twice", 201, "one two"},
      {"/throws", 500, R"({"message":"Internal Server Error"})"},
  };
  for (const auto& c : cases) {
    auto r = roundTrip(port(), request("GET", c.target));
    EXPECT_EQ(r.status, c.status) << c.target;
    EXPECT_EQ(r.body, c.body) << c.target;
  }
  // Neither an error's own text nor a dropped late error reaches the log.
  EXPECT_EQ(server_.log(), "");
}

TEST_F(FrameTest, JsonAnswersSortMembersAndEscapeMarkup) {
  const std::string compact = R"({"alpha":"1","zeta":"\u003c\u0026\u003e"})";
  const std::string pretty = "{\n  \"alpha\": \"1\",\n  \"zeta\": \"\\u003c\\u0026\\u003e\"\n}";
  struct Case {
    const char* target;
    const std::string& body;
  } cases[] = {
      {"/json", compact},
      {"/json?a=1&pretty", pretty},
      {"/json?pretty=no", pretty},
      {"/json?x;pretty&", pretty},
      // The parameter's name is decoded before it is compared.
      {"/json?%70retty", pretty},
      // Names are compared exactly: "Pretty" is another parameter.
      {"/json?Pretty", compact},
      {"/json?prettyx&x=pretty", compact},
      // A pair with a malformed escape does not count, the others still do.
      {"/json?pretty=%zz", compact},
      {"/json?pretty=%zz&pretty", pretty},
  };
  for (const auto& c : cases) {
    auto r = roundTrip(port(), request("GET", c.target));
    EXPECT_EQ(r.body, c.body) << c.target;
  }
}

TEST_F(FrameTest, KeepAliveAndPipelining) {
  Client c(port());
  c.send(request("GET", "/") + request("GET", "/nothing") + request("POST", "/echo", {}, "12345"));
  EXPECT_EQ(c.read()->status, 200);
  EXPECT_EQ(c.read()->status, 404);
  EXPECT_EQ(c.read()->body, "5");
  c.send(request("GET", "/"));
  EXPECT_EQ(c.read()->body, "Hello, World!");
}

TEST_F(FrameTest, ConnectionPersistenceFollowsTheVersion) {
  {
    Client c(port());
    c.send("GET / HTTP/1.0\r\n\r\n");
    auto r = c.read();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200);
    EXPECT_EQ(r->header("Connection"), "close");
    EXPECT_TRUE(c.closedByPeer());
  }
  {
    Client c(port());
    c.send("GET / HTTP/1.0\r\nConnection: keep-alive\r\n\r\n");
    auto r = c.read();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->header("Connection"), "keep-alive");
    c.send("GET / HTTP/1.0\r\n\r\n");
    EXPECT_EQ(c.read()->status, 200);
    EXPECT_TRUE(c.closedByPeer());
  }
  {
    Client c(port());
    c.send(request("GET", "/", {"Connection: close"}));
    auto r = c.read();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->header("Connection"), "close");
    EXPECT_TRUE(c.closedByPeer());
  }
}

TEST_F(FrameTest, UnreadBodiesAreSkipped) {
  Client c(port());
  // The 405 answer does not read the body; the next request must still parse.
  c.send(request("POST", "/", {}, std::string(100000, 'x')));
  EXPECT_EQ(c.read()->status, 405);
  c.send(request("GET", "/"));
  EXPECT_EQ(c.read()->status, 200);
  // Chunked, unread.
  c.send("POST / HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n0\r\n\r\n");
  EXPECT_EQ(c.read()->status, 405);
  c.send(request("GET", "/"));
  EXPECT_EQ(c.read()->status, 200);
}

// What a request made goes once its answer is rendered, not after its unread
// body has been drained: a client that holds back the body's last bytes keeps
// no more than the request it sent.
TEST_F(FrameTest, ARequestsValuesGoBeforeItsBodyIsDrained) {
  storedValueReleased = false;
  Client c(port());
  c.send("POST /stored HTTP/1.1\r\nHost: t\r\nContent-Length: 10\r\n\r\nabc");
  for (int i = 0; i < 500 && !storedValueReleased; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_TRUE(storedValueReleased);
  c.send("defghij");
  auto r = c.read();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->body, "stored");
  c.send(request("GET", "/"));
  EXPECT_EQ(c.read()->status, 200);
}

TEST_F(FrameTest, ABodyTooLongToSkipClosesTheConnection) {
  Client c(port());
  c.send("POST / HTTP/1.1\r\nHost: t\r\nContent-Length: 100000000\r\n\r\nabc");
  auto r = c.read();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 405);
  EXPECT_EQ(r->header("Connection"), "close");
  EXPECT_TRUE(c.closedByPeer());
}

// An unread body of up to 1 MiB is read and dropped, to the byte, so that the
// connection serves on; a longer one is not worth reading and closes it.
TEST_F(FrameTest, UnreadBodiesOfUpTo1MiBKeepTheConnection) {
  constexpr std::size_t kDrained = 1'048'576;
  const auto withLength = [](std::size_t size) {
    return "POST / HTTP/1.1\r\nHost: t\r\nContent-Length: " + std::to_string(size) + "\r\n\r\n" +
           std::string(size, 'x');
  };
  const auto chunked = [](std::size_t size) {
    char hex[32];
    std::snprintf(hex, sizeof hex, "%zx", size);
    return "POST / HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n\r\n" + std::string(hex) +
           "\r\n" + std::string(size, 'x') + "\r\n0\r\n\r\n";
  };
  const struct Case {
    const char* name;
    std::string request;
    bool keeps;
  } cases[] = {
      {"Content-Length, 1 MiB", withLength(kDrained), true},
      {"Content-Length, 1 MiB and a byte", withLength(kDrained + 1), false},
      {"chunked, 1 MiB", chunked(kDrained), true},
      {"chunked, 1 MiB and a byte", chunked(kDrained + 1), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Client client(port());
    // The send may break off where the server closes without reading the rest.
    client.send(c.request);
    auto r = client.read();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 405);
    if (c.keeps) {
      EXPECT_FALSE(r->has("Connection"));
      client.send(request("GET", "/"));
      auto next = client.read();
      ASSERT_TRUE(next);
      EXPECT_EQ(next->body, "Hello, World!");
    } else {
      EXPECT_EQ(r->header("Connection"), "close");
      EXPECT_TRUE(client.closedByPeer());
    }
  }
}

TEST_F(FrameTest, ChunkedBodiesAreRead) {
  Client c(port());
  c.send(
      "POST /echo HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n\r\n"
      "3\r\nabc\r\n10\r\n0123456789abcdef\r\n0\r\n\r\n");
  EXPECT_EQ(c.read()->body, "19");
  c.send(request("GET", "/"));
  EXPECT_EQ(c.read()->status, 200);
}

TEST_F(FrameTest, ExpectContinue) {
  {
    // A handler that reads the body makes the server ask for it first.
    Client c(port());
    c.send("POST /echo HTTP/1.1\r\nHost: t\r\nContent-Length: 4\r\nExpect: 100-continue\r\n\r\n");
    auto interim = c.read();
    ASSERT_TRUE(interim);
    EXPECT_EQ(interim->status, 100);
    c.send("abcd");
    EXPECT_EQ(c.read()->body, "4");
  }
  {
    // An answer that needs no body is sent at once, and the connection closed.
    Client c(port());
    c.send("POST / HTTP/1.1\r\nHost: t\r\nContent-Length: 4\r\nExpect: 100-continue\r\n\r\n");
    auto r = c.read();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 405);
    EXPECT_EQ(r->header("Connection"), "close");
    EXPECT_TRUE(c.closedByPeer());
  }
  {
    // An HTTP/1.0 client knows no interim answers: it sends the body at once
    // and gets the answer alone, and the connection serves on.
    Client c(port());
    c.send(
        "POST /echo HTTP/1.0\r\nConnection: keep-alive\r\nContent-Length: 4\r\n"
        "Expect: 100-continue\r\n\r\nabcd");
    auto r = c.read();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200);
    EXPECT_EQ(r->body, "4");
    c.send("GET / HTTP/1.0\r\n\r\n");
    auto next = c.read();
    ASSERT_TRUE(next);
    EXPECT_EQ(next->body, "Hello, World!");
    EXPECT_TRUE(c.closedByPeer());
  }
}

TEST_F(FrameTest, HeaderBlockLimit) {
  // Just inside the limit is served, in many fields or in one long one...
  std::vector<std::string> many;
  for (int i = 0; i < 16; ++i)
    many.push_back("X-Big-" + std::to_string(i) + ": " + std::string(65000, 'a'));
  EXPECT_EQ(roundTrip(port(), request("GET", "/", many)).status, 200);
  EXPECT_EQ(roundTrip(port(), request("GET", "/", {"X-Big: " + std::string(1000000, 'a')})).status,
            200);
  // ...and over it refused before routing.
  std::string huge(1024 * 1024 + 8192, 'a');
  Client c(port());
  c.send(request("GET", "/", {"X-Big: " + huge}));
  auto refused = c.read();
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->status, 431);
}

// The head limit, written out rather than read from kHeaderLimit, so that a
// change to the constant fails the tests of its edges.
constexpr std::size_t kHeadLimit = 1'048'576 + 4'096;

// A GET request for `target` whose request line and headers take exactly `size`
// bytes: Host, then as many fields of at most 60,000 bytes as fill the rest.
std::string headOfSize(const std::string& target, std::size_t size) {
  std::string head = "GET " + target + " HTTP/1.1\r\nHost: t\r\n";
  const std::size_t rest = size - head.size() - 2;
  const std::size_t lines = (rest + 59999) / 60000;
  for (std::size_t i = 0; i < lines; ++i) {
    const std::string number = std::to_string(i);
    head.append("X-Pad-").append(5 - number.size(), '0').append(number).append(": ");
    head.append(rest / lines + (i < rest % lines ? 1 : 0) - 15, 'p').append("\r\n");
  }
  head += "\r\n";
  EXPECT_EQ(head.size(), size);
  return head;
}

// A GET / request whose request line and headers take exactly `size` bytes:
// Host, then one field that fills the rest.
std::string headWithOneField(std::size_t size) {
  std::string head = "GET / HTTP/1.1\r\nHost: t\r\nX-Pad: ";
  head.append(size - head.size() - 4, 'p').append("\r\n\r\n");
  EXPECT_EQ(head.size(), size);
  return head;
}

// The request line, the headers and any empty lines before them share the one
// limit, to the byte.
TEST_F(FrameTest, HeaderBlockLimitHoldsForTheWholeHead) {
  const std::string longTarget = std::string("/").append(600000, 't');
  std::string crlf;
  for (int i = 0; i < 500; ++i) crlf += "\r\n";
  const struct Case {
    const char* name;
    std::string request;
    int status;
  } cases[] = {
      {"just over 1 MiB", headOfSize("/", 1024 * 1024 + 1), 200},
      {"at the limit", headOfSize("/", kHeadLimit), 200},
      {"one byte over", headOfSize("/", kHeadLimit + 1), 431},
      {"one field, at the limit", headWithOneField(kHeadLimit), 200},
      {"one field, one byte over", headWithOneField(kHeadLimit + 1), 431},
      {"long request line, at the limit", headOfSize(longTarget, kHeadLimit), 404},
      {"long request line, one byte over", headOfSize(longTarget, kHeadLimit + 1), 431},
      {"after empty lines, at the limit", crlf + headOfSize("/", kHeadLimit - crlf.size()), 200},
      {"after empty lines, one byte over", crlf + headOfSize("/", kHeadLimit - crlf.size() + 1),
       431},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Client client(port());
    client.send(c.request);
    auto r = client.read();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, c.status);
  }
}

// Empty lines before a request line are skipped: a client may send CRLF after
// a body (RFC 7230 section 3.5).
TEST_F(FrameTest, EmptyLinesBeforeARequestAreSkipped) {
  using namespace std::chrono_literals;
  Client c(port());
  c.send(std::string("\r\n\r\n") + request("GET", "/"));
  EXPECT_EQ(c.read()->status, 200);
  c.send(request("POST", "/echo", {}, "12345") + "\r\n" + request("GET", "/"));
  EXPECT_EQ(c.read()->body, "5");
  EXPECT_EQ(c.read()->status, 200);
  // The stray CRLF arrives alone, after the answer; the next request comes later.
  c.send(request("POST", "/echo", {}, "123"));
  EXPECT_EQ(c.read()->body, "3");
  c.send("\r\n");
  std::this_thread::sleep_for(20ms);
  c.send(request("GET", "/"));
  EXPECT_EQ(c.read()->status, 200);
  // A CR alone waits for what follows it.
  c.send("\r");
  std::this_thread::sleep_for(20ms);
  c.send(std::string("\n") + request("GET", "/"));
  EXPECT_EQ(c.read()->status, 200);
}

TEST_F(FrameTest, LinesBeforeARequestThatAreNotEmptyLinesAreRefused) {
  const struct Case {
    const char* name;
    std::string bytes;
    int status;
  } cases[] = {
      // Bare LF ends no line anywhere in a request head, so not here either.
      {"bare LF", std::string("\n") + request("GET", "/"), 400},
      {"CR without LF", std::string("\r") + request("GET", "/"), 400},
      {"blank line", std::string(" \r\n") + request("GET", "/"), 400},
      // Nothing but empty lines up to the limit: no request line fits after them.
      {"empty lines up to the limit",
       [] {
         std::string s;
         while (s.size() < kHeadLimit) s += "\r\n";
         return s;
       }(),
       431},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Client client(port());
    client.send(c.bytes);
    auto r = client.read();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, c.status);
    EXPECT_EQ(r->header("Content-Type"), "application/json; charset=UTF-8");
    EXPECT_TRUE(client.closedByPeer());
  }
}

// The HTTP layer's own refusals are answered like every failed request: the
// error body of the status's reason phrase, and the connection closed.
TEST_F(FrameTest, RefusalsCarryTheErrorBody) {
  constexpr const char* kBadRequest = R"({"message":"Bad Request"})";
  const struct Case {
    const char* name;
    std::string request;
    int status;
    const char* body;
  } cases[] = {
      {"malformed request line", "GARBAGE\r\n\r\n", 400, kBadRequest},
      {"unknown version", "GET / HTTP/9.9\r\nHost: t\r\n\r\n", 400, kBadRequest},
      {"blank in a field name", "GET / HTTP/1.1\r\nHost: t\r\nBad Header: x\r\n\r\n", 400,
       kBadRequest},
      {"field without a colon", "GET / HTTP/1.1\r\nHost: t\r\nNo-Colon\r\n\r\n", 400, kBadRequest},
      {"control byte in the method", "G\x01T / HTTP/1.1\r\nHost: t\r\n\r\n", 400, kBadRequest},
      {"no Host", "GET /?pretty HTTP/1.1\r\n\r\n", 400, kBadRequest},
      {"head over the limit", headWithOneField(kHeadLimit + 1), 431,
       R"({"message":"Request Header Fields Too Large"})"},
      {"coding before chunked",
       "POST /echo HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: gzip, chunked\r\n\r\n", 501,
       R"({"message":"Not Implemented"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Client client(port());
    client.send(c.request);
    auto r = client.read();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, c.status);
    EXPECT_EQ(r->body, c.body);
    EXPECT_EQ(r->header("Content-Type"), "application/json; charset=UTF-8");
    EXPECT_EQ(r->header("Connection"), "close");
    EXPECT_TRUE(r->has("Date"));
    EXPECT_TRUE(client.closedByPeer());
  }
  // A HEAD request, once its request line is read, gets the status alone.
  for (const char* raw :
       {"HEAD / HTTP/1.1\r\n\r\n", "HEAD / HTTP/1.1\r\nHost: t\r\nBad Header: x\r\n\r\n"}) {
    SCOPED_TRACE(raw);
    Client client(port());
    client.send(raw);
    auto r = client.read(true);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 400);
    EXPECT_FALSE(r->has("Content-Type"));
    EXPECT_EQ(r->header("Content-Length"), "0");
    EXPECT_EQ(r->header("Connection"), "close");
    EXPECT_TRUE(client.closedByPeer());
  }
}

// A client that is still sending when the server stops reading (a refusal,
// or a body too long to drain) reads the answer all the same, and then the
// end of the stream: the server sends its end before the close, which resets
// the connection for the bytes left unread, so the client never reads a reset
// in place of the end, nor loses the answer to one.
TEST_F(FrameTest, AClientStillSendingReadsItsAnswerAndThenTheEnd) {
  const struct Case {
    const char* name;
    std::string bytes;
    int status;
  } cases[] = {
      {"3 MiB head", request("GET", "/", {"X-Big: " + std::string(3 * 1024 * 1024, 'a')}), 431},
      {"4 MB body behind a malformed head",
       "POST /echo HTTP/1.1\r\nHost: t\r\nBad Header: x\r\nContent-Length: 4000000\r\n\r\n" +
           std::string(4'000'000, 'b'),
       400},
      {"4 MB body, too long to drain",
       "POST /login HTTP/1.1\r\nHost: t\r\nContent-Length: 4000000\r\n\r\n" +
           std::string(4'000'000, 'b'),
       200},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Client client(port());
    // The send breaks off when the server closes; the answer is read meanwhile.
    std::thread sender([&] { client.send(c.bytes); });
    auto r = client.read();
    const std::string end = client.streamEnd();
    sender.join();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, c.status);
    EXPECT_EQ(r->header("Connection"), "close");
    EXPECT_EQ(end, "end of stream");
  }
}

// HTTP/1.1 requests name their host exactly once, HTTP/1.0 ones at most once,
// and a Host value must be a host with an optional port.
TEST_F(FrameTest, HostIsRequiredOnceInHttp11AndAtMostOnce) {
  const struct Case {
    const char* name;
    const char* request;
    int status;
  } cases[] = {
      {"1.1 with Host", "GET / HTTP/1.1\r\nHost: t\r\n\r\n", 200},
      {"1.1 with an empty Host", "GET / HTTP/1.1\r\nHost:\r\n\r\n", 200},
      {"1.1 without Host", "GET / HTTP/1.1\r\n\r\n", 400},
      {"1.1 absolute target without Host", "GET http://t/ HTTP/1.1\r\n\r\n", 400},
      {"1.1 OPTIONS * without Host", "OPTIONS * HTTP/1.1\r\n\r\n", 400},
      {"1.1 with Host twice", "GET / HTTP/1.1\r\nHost: t\r\nHost: t\r\n\r\n", 400},
      {"1.1 with Host and host", "GET / HTTP/1.1\r\nHost: t\r\nhost: u\r\n\r\n", 400},
      {"1.0 without Host", "GET / HTTP/1.0\r\n\r\n", 200},
      {"1.0 with Host", "GET / HTTP/1.0\r\nHost: t\r\n\r\n", 200},
      {"1.0 with Host twice", "GET / HTTP/1.0\r\nHost: t\r\nHost: u\r\n\r\n", 400},
      {"name and port", "GET / HTTP/1.1\r\nHost: api.example.com:8080\r\n\r\n", 200},
      {"IPv4 address", "GET / HTTP/1.1\r\nHost: 127.0.0.1:1323\r\n\r\n", 200},
      {"IPv6 literal", "GET / HTTP/1.1\r\nHost: [::1]:1323\r\n\r\n", 200},
      {"empty port", "GET / HTTP/1.1\r\nHost: t:\r\n\r\n", 200},
      {"as long as the valid value before", "GET / HTTP/1.1\r\nHost: t@\r\n\r\n", 400},
      {"percent escape and sub-delims", "GET / HTTP/1.1\r\nHost: a%41-b_c~!$&'()*+,;=\r\n\r\n",
       200},
      {"blank, slash and at sign", "GET / HTTP/1.1\r\nHost: a b/c@d\r\n\r\n", 400},
      {"user info", "GET / HTTP/1.1\r\nHost: user@t\r\n\r\n", 400},
      {"path", "GET / HTTP/1.1\r\nHost: t/x\r\n\r\n", 400},
      {"port not digits", "GET / HTTP/1.1\r\nHost: t:80a\r\n\r\n", 400},
      {"two colons", "GET / HTTP/1.1\r\nHost: t:80:81\r\n\r\n", 400},
      {"cut percent escape", "GET / HTTP/1.1\r\nHost: t%4\r\n\r\n", 400},
      {"unclosed IP literal", "GET / HTTP/1.1\r\nHost: [::1\r\n\r\n", 400},
      {"empty IP literal", "GET / HTTP/1.1\r\nHost: []\r\n\r\n", 400},
      {"text after IP literal", "GET / HTTP/1.1\r\nHost: [::1]x\r\n\r\n", 400},
      {"1.0 with an invalid Host", "GET / HTTP/1.0\r\nHost: a b\r\n\r\n", 400},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Client client(port());
    // A refused request ends the connection: the request behind it is not read.
    client.send(std::string(c.request) + request("GET", "/"));
    auto r = client.read();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, c.status);
    if (c.status == 400) {
      EXPECT_EQ(r->body, R"({"message":"Bad Request"})");
      EXPECT_TRUE(client.closedByPeer());
    }
  }
}

// A client that half-closes once its request is sent gets its answer, and the
// connection closed: the end it sent may come with the request's last bytes
// (when the client sends both before the server reads them, hence the rounds).
TEST_F(FrameTest, AClientThatHalfClosesGetsItsAnswerAndTheClose) {
  for (int round = 0; round < 50; ++round)
    for (const std::string& bytes :
         {request("GET", "/"), std::string("\r\n\r\n"), request("GET", "/") + "\r\n"}) {
      SCOPED_TRACE(bytes);
      Client c(port());
      c.send(bytes);
      ::shutdown(c.fd(), SHUT_WR);
      if (bytes.starts_with("GET")) {
        auto r = c.read();
        ASSERT_TRUE(r);
        EXPECT_EQ(r->body, "Hello, World!");
      }
      EXPECT_TRUE(c.closedByPeer());
    }
}

TEST_F(FrameTest, ClientsThatVanishDoNotDisturbOthers) {
  for (int i = 0; i < 20; ++i) {
    Client c(port());
    c.send("POST /echo HTTP/1.1\r\nHost: t\r\nContent-Length: 1000\r\n\r\npartial");
  }
  {
    Client c(port());
    c.send("GET / HTT");
  }
  EXPECT_EQ(roundTrip(port(), request("GET", "/")).status, 200);
}

// One event loop, many requests waiting for their bodies at once (more than
// the loop keeps request states for): each holds a serving coroutine, the
// others are served meanwhile, and when the bodies come every request is
// answered, and every connection serves on.
TEST(FrameServing, RequestsWaitingForTheirBodiesDoNotHoldUpOthers) {
  Router router;
  router.add("GET", "/", [](RequestContext& ctx) -> net::awaitable<Outcome> {
    co_return ctx.text(200, "Hello, World!");
  });
  router.add("POST", "/echo", bodyLength);
  testing::TestServer server(router, 1);
  constexpr int kWaiting = 100;
  std::vector<std::unique_ptr<Client>> clients;
  for (int i = 0; i < kWaiting; ++i) {
    clients.push_back(std::make_unique<Client>(server.port()));
    const std::string body(100 + i, 'x');
    ASSERT_TRUE(clients.back()->send(
        "POST /echo HTTP/1.1\r\nHost: t\r\nContent-Length: " + std::to_string(body.size()) +
        "\r\n\r\n" + body.substr(0, 50)));
  }
  EXPECT_EQ(roundTrip(server.port(), request("GET", "/")).body, "Hello, World!");
  // The rest of each body, the last one first.
  for (int i = kWaiting - 1; i >= 0; --i) {
    ASSERT_TRUE(clients[i]->send(std::string(50 + i, 'x')));
    auto r = clients[i]->read();
    ASSERT_TRUE(r) << "request " << i;
    EXPECT_EQ(r->body, std::to_string(100 + i));
  }
  for (int round = 0; round < 3; ++round) {
    for (auto& c : clients) ASSERT_TRUE(c->send(request("GET", "/")));
    for (auto& c : clients) {
      auto r = c->read();
      ASSERT_TRUE(r);
      EXPECT_EQ(r->body, "Hello, World!");
    }
  }
}

}  // namespace
}  // namespace latchkey::http
