// Hostile input over real sockets: request-framing tricks that try to make the
// server read a request boundary where another hop would not, and token texts
// that the HTTP layer and the body binding meet before the verifier does (the
// verifier's own rules are tabled in its tests).
#include <boost/json.hpp>

#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include "service_fixture.hpp"

namespace latchkey::testing {
namespace {

// --- framing

// Sends `bytes` and collects every answer until the server closes the
// connection. `closed` tells whether it did (rather than a read timing out).
std::vector<Response> exchange(std::uint16_t port, const std::string& bytes, bool& closed) {
  Client c(port);
  c.send(bytes);
  std::vector<Response> answers;
  while (auto r = c.read()) answers.push_back(std::move(*r));
  closed = c.closedByPeer();
  return answers;
}

// A request hidden in a body: if the server ever answers it, the framing was
// read wrongly somewhere. It gets its own answer (404), unlike anything else here.
const std::string kSmuggled = "GET /smuggled HTTP/1.1\r\nHost: t\r\n\r\n";
// Sent after every attack on the same connection; it asks for the close, so a
// server that stayed in step answers it and then ends the exchange.
const std::string kTail = "GET / HTTP/1.1\r\nHost: t\r\nConnection: close\r\n\r\n";

std::string chunk(const std::string& data) {
  char size[20];
  std::snprintf(size, sizeof size, "%zx", data.size());
  return std::string(size) + "\r\n" + data + "\r\n";
}

// A chunked body whose one chunk is the smuggled request.
const std::string kChunkedBody = chunk(kSmuggled) + "0\r\n\r\n";

std::string echoPost(const std::string& headers, const std::string& body) {
  return "POST /echo HTTP/1.1\r\nHost: t\r\n" + headers + "\r\n" + body;
}

class FramingAttackTest : public ::testing::Test {
 protected:
  static http::Router makeRouter() {
    http::Router r;
    r.add("GET", "/", [](http::RequestContext& ctx) -> net::awaitable<http::Outcome> {
      co_return ctx.text(200, "Hello, World!");
    });
    // Answers the body exactly as the server framed it.
    r.add("POST", "/echo", [](http::RequestContext& ctx) -> net::awaitable<http::Outcome> {
      std::string body;
      for (;;) {
        const http::BodyChunk chunk = ctx.readBodyChunk();
        if (chunk.state == http::BodyState::wait) {
          co_await ctx.awaitBody();
          continue;
        }
        if (chunk.state == http::BodyState::failed) co_return http::StatusError(400, "body failed");
        if (chunk.state == http::BodyState::end) break;
        body.append(chunk.bytes);
      }
      co_return ctx.text(200, body);
    });
    return r;
  }

  http::Router router_ = makeRouter();
  TestServer server_{router_};
};

// One answer an attack may get: an /echo body served with 200, or a refusal
// (400 or 501) after which the server closes without reading any further.
struct Expected {
  bool refusal;
  std::string body;
};
const Expected kRefusal{true, {}};

// The answers to the attack. Unless they end in a refusal, the tail's answer
// follows them: the next request was read from the right byte.
using Transcript = std::vector<Expected>;
const Transcript kRefused{kRefusal};

Transcript served(std::vector<std::string> bodies) {
  Transcript t;
  for (auto& b : bodies) t.push_back({false, std::move(b)});
  return t;
}

struct FramingCase {
  std::string name;
  std::string request;
  // Any one of these; RFC 7230 leaves some forms to accept or to refuse.
  std::vector<Transcript> allowed;
};

bool matches(const std::vector<Response>& answers, Transcript t) {
  if (!t.back().refusal) t.push_back({false, "Hello, World!"});
  if (answers.size() != t.size()) return false;
  for (std::size_t i = 0; i < t.size(); ++i) {
    int status = answers[i].status;
    if (t[i].refusal ? status != 400 && status != 501
                     : status != 200 || answers[i].body != t[i].body)
      return false;
  }
  return true;
}

std::string describe(const std::vector<Response>& answers) {
  std::string out;
  for (const auto& a : answers) {
    out += "\n  " + std::to_string(a.status) + " ";
    for (char ch : a.body.substr(0, 60))
      out += ch == '\r' ? "\\r" : ch == '\n' ? "\\n" : std::string(1, ch);
  }
  return out;
}

void checkFraming(std::uint16_t port, const FramingCase& c) {
  SCOPED_TRACE(c.name);
  bool closed = false;
  auto answers = exchange(port, c.request + kTail, closed);
  EXPECT_TRUE(closed) << "the connection was left open";
  bool ok = false;
  for (const auto& t : c.allowed) ok = ok || matches(answers, t);
  EXPECT_TRUE(ok) << "answers:" << describe(answers);
}

// A field the parser may fold into the one before or skip: then the body is
// empty and the chunked bytes that follow are a malformed next request.
const Transcript kIgnoredThenRefused{{false, ""}, kRefusal};

TEST_F(FramingAttackTest, TransferEncodingSpellings) {
  const std::string tail = "Host: t\r\n\r\n" + kChunkedBody;
  std::vector<FramingCase> cases = {
      // The coding name is case-insensitive and optional white space is not part
      // of the value: these are plain chunked bodies.
      {"Chunked", echoPost("Transfer-Encoding: Chunked\r\n", kChunkedBody), {served({kSmuggled})}},
      {"CHUNKED", echoPost("Transfer-Encoding: CHUNKED\r\n", kChunkedBody), {served({kSmuggled})}},
      {"leading blank",
       echoPost("Transfer-Encoding:  chunked\r\n", kChunkedBody),
       {served({kSmuggled})}},
      {"leading tab",
       echoPost("Transfer-Encoding:\tchunked\r\n", kChunkedBody),
       {served({kSmuggled})}},
      {"trailing blank and tab",
       echoPost("Transfer-Encoding: chunked \t\r\n", kChunkedBody),
       {served({kSmuggled})}},
      // Forms a lenient hop may read as chunked while another frames the body by
      // the field's absence.
      {"blank before the colon",
       echoPost("Transfer-Encoding : chunked\r\n", kChunkedBody),
       {kRefused}},
      {"blank before the first name",
       "POST /echo HTTP/1.1\r\n Transfer-Encoding: chunked\r\n" + tail,
       {kRefused, kIgnoredThenRefused}},
      {"blank before a later name",
       echoPost(" Transfer-Encoding: chunked\r\n", kChunkedBody),
       {kRefused, kIgnoredThenRefused}},
      {"identity, chunked",
       echoPost("Transfer-Encoding: identity, chunked\r\n", kChunkedBody),
       {kRefused}},
      {"chunked twice in a list",
       echoPost("Transfer-Encoding: chunked, chunked\r\n", kChunkedBody),
       {kRefused}},
      {"empty value", echoPost("Transfer-Encoding:\r\n", kChunkedBody), {kRefused}},
      {"folded onto the next line",
       echoPost("Transfer-Encoding:\r\n chunked\r\n", kChunkedBody),
       {served({kSmuggled}), kRefused}},
      {"folded list",
       echoPost("Transfer-Encoding: chunked\r\n , identity\r\n", kChunkedBody),
       {kRefused}},
  };
  // Control and non-ASCII bytes glued to the word: never "chunked".
  for (unsigned char b : {0x01, 0x0b, 0x0c, 0x1f, 0x7f, 0xa0, 0xff}) {
    const std::string byte(1, static_cast<char>(b));
    char hex[8];
    std::snprintf(hex, sizeof hex, "0x%02x", b);
    for (auto [where, value] : {std::pair{"before", byte + "chunked"},
                                {"inside", "chun" + byte + "ked"},
                                {"after", "chunked" + byte}}) {
      cases.push_back({std::string(hex) + " " + where,
                       echoPost("Transfer-Encoding: " + value + "\r\n", kChunkedBody),
                       {kRefused}});
    }
  }
  for (const auto& c : cases) checkFraming(server_.port(), c);
}

TEST_F(FramingAttackTest, ContentLengthAndChunkSyntax) {
  const std::string te = "Transfer-Encoding: chunked\r\n";
  const std::vector<FramingCase> cases = {
      {"leading zeros",
       echoPost("Content-Length: 005\r\n", "hello"),
       {served({"hello"}), kRefused}},
      {"negative", echoPost("Content-Length: -5\r\n", "hello"), {kRefused}},
      {"beyond 64 bits", echoPost("Content-Length: 18446744073709551621\r\n", "hello"), {kRefused}},
      {"blank inside", echoPost("Content-Length: 5 5\r\n", "hello"), {kRefused}},
      {"folded", echoPost("Content-Length: 5\r\n 5\r\n", "hello"), {kRefused}},
      {"empty", echoPost("Content-Length:\r\n", "hello"), {kRefused}},
      // Chunk sizes are bare hexadecimal; anything else loses the frame.
      {"chunk size with 0x", echoPost(te, "0x5\r\nhello\r\n0\r\n\r\n"), {kRefused}},
      {"chunk size with a sign", echoPost(te, "+5\r\nhello\r\n0\r\n\r\n"), {kRefused}},
      {"chunk size overflow", echoPost(te, "10000000000000005\r\nhello\r\n0\r\n\r\n"), {kRefused}},
      {"chunk data longer than its size", echoPost(te, "3\r\nhello\r\n0\r\n\r\n"), {kRefused}},
      {"chunk extension and trailer",
       echoPost(te, "5;name=value\r\nhello\r\n0\r\nX-Trailer: 1\r\n\r\n"),
       {served({"hello"})}},
  };
  for (const auto& c : cases) checkFraming(server_.port(), c);
}

TEST_F(FramingAttackTest, HeaderAndLineSyntax) {
  const std::string te = "Transfer-Encoding: chunked\r\n";
  const std::vector<FramingCase> cases = {
      {"NUL in a name",
       echoPost(std::string("Transfer") + '\0' + "Encoding: chunked\r\n", kChunkedBody),
       {kRefused}},
      {"CR in a name", echoPost("Transfer\rEncoding: chunked\r\n", kChunkedBody), {kRefused}},
      {"LF in a name", echoPost("Transfer\nEncoding: chunked\r\n", kChunkedBody), {kRefused}},
      {"NUL in a value",
       echoPost(std::string("X-Note: a") + '\0' + "b\r\n" + te, kChunkedBody),
       {kRefused}},
      {"obs-fold in another field",
       echoPost("X-Note: a\r\n b\r\n" + te, kChunkedBody),
       {served({kSmuggled}), kRefused}},
      // A bare LF either ends the line, and the next field counts, or the request
      // is refused; it never hides a field inside another one's value.
      {"bare LF before Transfer-Encoding",
       echoPost("X-Note: a\n" + te, kChunkedBody),
       {served({kSmuggled}), kRefused}},
      {"bare LF line ends throughout",
       "POST /echo HTTP/1.1\nHost: t\nContent-Length: 5\n\nhello",
       {served({"hello"}), kRefused}},
      {"bare CR line end", echoPost("X-Note: a\r" + te, kChunkedBody), {kRefused}},
  };
  for (const auto& c : cases) checkFraming(server_.port(), c);
}

TEST_F(FramingAttackTest, PipelinedRequestsStayInStep) {
  // Mixed framings back to back in one write, the tail already sent before the
  // first answer; a body that looks like a request is still a body.
  const std::string a(3000, 'a');
  const std::string b = kSmuggled + "\r\n";
  checkFraming(server_.port(),
               {"pipelined",
                echoPost("Content-Length: 5\r\n", "hello") +
                    echoPost("Transfer-Encoding: chunked\r\n",
                             chunk(a.substr(0, 1000)) + chunk(a.substr(1000)) + "0\r\n\r\n") +
                    echoPost("Content-Length: " + std::to_string(b.size()) + "\r\n", b) +
                    echoPost("Content-Length: 0\r\n", "") + echoPost("", ""),
                {served({"hello", a, b, "", ""})}});
  // A CRLF after a body is an empty line before the next request, skipped; a
  // bare LF is not one, and the request it starts is refused.
  const std::vector<FramingCase> cases = {
      {"CRLF after each body",
       echoPost("Content-Length: 5\r\n", "hello") + "\r\n" +
           echoPost("Transfer-Encoding: chunked\r\n", kChunkedBody) + "\r\n\r\n",
       {served({"hello", kSmuggled})}},
      {"bare LF after a body",
       echoPost("Content-Length: 5\r\n", "hello") + "\n" + echoPost("Content-Length: 0\r\n", ""),
       {{{false, "hello"}, kRefusal}}},
  };
  for (const auto& c : cases) checkFraming(server_.port(), c);
}

// --- tokens

constexpr const char* kWelcome = "Welcome Jon Doe!";
constexpr const char* kInvalid = R"({"message":"invalid or expired jwt"})";
constexpr const char* kInternal = R"({"message":"Internal Server Error"})";

// What a case expects of an endpoint: the token accepted (200 and the right
// answer), refused by the endpoint (401 on the gate, 500 on the refresh
// endpoint, each with its message), or another status that the HTTP layer gives
// before the endpoint runs.
enum : int { kAccepted = 200, kRejected = 0 };

struct TokenCase {
  std::string name;
  std::string token;
  int gate = kRejected;     // GET /private with the token as bearer
  int refresh = kRejected;  // POST /token with the token in a JSON body
};

class TokenAttackTest : public ServiceTest {
 protected:
  // Claims that both endpoints accept: a name to greet, subject 1, not expired.
  const std::string claims_ = accessClaims(kNow);

  std::string signedWith(const std::string& header, const std::string& claims = {},
                         const std::string& key = kKey, Algorithm alg = Algorithm::HS256) const {
    return makeToken(header, claims.empty() ? claims_ : claims, key, alg);
  }

  void check(const TokenCase& c) {
    SCOPED_TRACE(c.name);
    auto g = bearer("/private", c.token);
    if (c.gate == kAccepted) {
      EXPECT_EQ(g.status, 200) << g.body;
      EXPECT_EQ(g.body, kWelcome);
    } else if (c.gate == kRejected) {
      EXPECT_EQ(g.status, 401) << g.body;
      EXPECT_EQ(g.body, kInvalid);
    } else {
      EXPECT_EQ(g.status, c.gate) << g.body;
    }
    // The token as a JSON string, control bytes escaped.
    auto r =
        post("/token", "application/json",
             R"({"refresh_token":)" + boost::json::serialize(boost::json::string(c.token)) + "}");
    if (c.refresh == kAccepted) {
      EXPECT_EQ(r.status, 200) << r.body;
      EXPECT_EQ(claimsOf(pairOf(r).refresh_token), refreshClaims(kNow));
    } else {
      EXPECT_EQ(r.status, 500) << r.body;
      EXPECT_EQ(r.body, kInternal);
    }
  }
};

// What a token's text costs before the verifier sees it: a NUL byte in the
// header field never reaches the gate, while the same text in a JSON body
// reaches the verifier, which refuses it.
TEST_F(TokenAttackTest, NulBytesInTheText) {
  const std::string nul(1, '\0');
  const std::string good = signedWith(hs256Header());
  const std::vector<TokenCase> cases = {
      {"NUL after the token", good + nul, 400},
      {"NUL inside the signature",
       good.substr(0, good.size() - 3) + nul + good.substr(good.size() - 2), 400},
  };
  for (const auto& c : cases) check(c);
}

TEST_F(TokenAttackTest, OverlongTokens) {
  const std::string exp = std::to_string(kNow + 900);
  auto padded = [&](std::size_t pad) {
    return R"({"exp":)" + exp + R"(,"name":"Jon Doe","pad":")" + std::string(pad, 'p') +
           R"(","sub":1})";
  };
  const std::string bigSigned = signedWith(hs256Header(), padded(1 << 20));
  const std::vector<TokenCase> cases = {
      // A request head may hold about 1 MiB and a bound body field 64 KiB: under
      // both, each endpoint reads the token and judges it...
      {"40 KiB of claims", signedWith(hs256Header(), padded(40 << 10)), kAccepted, kAccepted},
      // ...over them the head is refused before routing, and the body binds
      // nothing, which leaves the empty text that fails.
      {"1 MiB of claims", bigSigned, 431},
      {"1 MiB header", signedWith(R"({"alg":"HS256","pad":")" + std::string(1 << 20, 'p') + "\"}"),
       431},
      {"claims nested 40,000 deep", signedWith(hs256Header(), std::string(40000, '['))},
  };
  for (const auto& c : cases) check(c);
}

}  // namespace
}  // namespace latchkey::testing
