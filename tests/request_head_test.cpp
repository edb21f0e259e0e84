// The request head: the parser's records, the field lookup on them, and the
// framing rules that decide whether a head is served or refused.
#include <string>

#include <gtest/gtest.h>
#include <boost/beast/http/error.hpp>

#include "http/request_head.hpp"

namespace latchkey::http {
namespace {

// Parses a whole head; the store then holds its records.
void parseHead(HeadParser& parser, const std::string& head) {
  // The store named at construction receives the records, so it has to outlive the parser. The
  // ASSERT macros below return from this helper alone, which is why it returns void: a calling
  // test carries on after a failure here.
  boost::system::error_code ec;
  parser.expectHeadOf(head.size());
  parser.put(boost::asio::buffer(head), ec);
  ASSERT_FALSE(ec) << ec.message();
  ASSERT_TRUE(parser.is_header_done());
}

TEST(RequestHead, FieldLookup) {
  // The old text is there on purpose: were it still in the store when the records are read, the
  // lookups below would go wrong.
  std::string store = "left over from an earlier request";
  HeadParser parser(store);
  parseHead(parser,
            "GET /p?q HTTP/1.1\r\n"
            "Host: t\r\n"
            "Hostname: other\r\n"
            "X-Empty:\r\n"
            "X-Blanks: \t inner  value \t\r\n"
            "x-twice: first\r\n"
            "X-Twice: second\r\n"
            "X-Folded: one\r\n two\r\n\tthree\r\n"
            "\r\n");
  EXPECT_EQ(parser.methodText(), "GET");
  EXPECT_EQ(parser.target(), "/p?q");
  // The version is ten times the major number plus the minor one, so HTTP/1.1 reads as 11.
  EXPECT_EQ(parser.version(), 11);
  // Hostname begins with the same four letters but must not be counted as a Host.
  EXPECT_EQ(parser.hosts(), 1u);

  const HeaderFields fields = parser.fields();
  const struct Case {
    const char* name;
    // nullopt means the field is absent, while an empty view means it is present without a value,
    // as X-Empty is. The two must stay apart, so the comparison is made on the optional itself.
    std::optional<std::string_view> value;
  } cases[] = {
      {"Host", "t"},
      {"HOST", "t"},
      {"Hostname", "other"},
      {"Hos", std::nullopt},
      {"Hostnames", std::nullopt},
      {"X-Empty", ""},
      {"X-Blanks", "inner  value"},
      {"X-Twice", "first"},
      {"X-Folded", "one two three"},
      {"Absent", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Names match in any letter case but only at full length, so neither "Hos" nor "Hostnames"
    // finds anything. Blanks around a value are dropped and those inside are kept. Of a repeated
    // field the first value is returned, and each fold, a line break with the blank after it,
    // becomes one space.
    EXPECT_EQ(fields.find(c.name), c.value);
  }
}

// Framing that could make another hop read the request differently is refused
// (the connection then closes, so no byte of it is read as a next request:
// see the frame tests' refusals); sound framing is served.
TEST(RequestHead, FramingVerdicts) {
  const struct Case {
    const char* name;
    const char* version;
    // Pasted as is between the Host line and the blank line that ends the head. Each field
    // therefore brings its own CRLF, and an empty string leaves a head with Host alone.
    const char* headers;
    // Where chunked is the last coding but another comes before it, the expected answer is
    // notImplemented. Where chunked is not last, or is missing from the list, it is malformed.
    HeadVerdict verdict;
  } cases[] = {
      {"no body", "1.1", "", HeadVerdict::sound},
      {"CL", "1.1", "Content-Length: 5\r\n", HeadVerdict::sound},
      {"TE chunked", "1.1", "Transfer-Encoding: chunked\r\n", HeadVerdict::sound},
      {"CL then TE", "1.1", "Content-Length: 5\r\nTransfer-Encoding: chunked\r\n",
       HeadVerdict::malformed},
      {"TE then CL", "1.1", "Transfer-Encoding: chunked\r\nContent-Length: 5\r\n",
       HeadVerdict::malformed},
      {"TE gzip", "1.1", "Transfer-Encoding: gzip\r\n", HeadVerdict::malformed},
      {"TE chunked, identity", "1.1", "Transfer-Encoding: chunked, identity\r\n",
       HeadVerdict::malformed},
      {"TE gzip, chunked", "1.1", "Transfer-Encoding: gzip, chunked\r\n",
       HeadVerdict::notImplemented},
      {"TE twice", "1.1", "Transfer-Encoding: chunked\r\nTransfer-Encoding: chunked\r\n",
       HeadVerdict::malformed},
      {"TE Chunked", "1.1", "Transfer-Encoding: xchunked\r\n", HeadVerdict::malformed},
      {"CL twice equal", "1.1", "Content-Length: 5\r\nContent-Length: 5\r\n",
       HeadVerdict::malformed},
      {"CL twice unequal", "1.1", "Content-Length: 5\r\nContent-Length: 6\r\n",
       HeadVerdict::malformed},
      {"CL plus", "1.1", "Content-Length: +5\r\n", HeadVerdict::malformed},
      {"CL hex", "1.1", "Content-Length: 0x5\r\n", HeadVerdict::malformed},
      {"CL list", "1.1", "Content-Length: 5,5\r\n", HeadVerdict::malformed},
      {"TE in HTTP/1.0", "1.0", "Transfer-Encoding: chunked\r\n", HeadVerdict::malformed},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new store and parser for each case keep the field counts of one head out of the next.
    std::string store;
    HeadParser parser(store);
    const std::string head =
        std::string("POST /echo HTTP/") + c.version + "\r\nHost: t\r\n" + c.headers + "\r\n";
    boost::system::error_code ec;
    parser.expectHeadOf(head.size());
    // Only the head is offered, even where it announces five bytes of body: the verdict must not
    // depend on the body having arrived.
    parser.put(boost::asio::buffer(head), ec);
    // The parser itself may refuse some forms: they are malformed all the same.
    if (ec) {
      EXPECT_EQ(judgeHead(ec, parser), HeadVerdict::malformed) << ec.message();
      // Only a case listed as malformed may end in a parser error. A sound head, or one due a 501,
      // has to get through the parser and be judged below.
      EXPECT_EQ(c.verdict, HeadVerdict::malformed);
      continue;
    }
    ASSERT_TRUE(parser.is_header_done());
    EXPECT_EQ(judgeHead({}, parser), c.verdict);
    if (c.verdict != HeadVerdict::sound) {
      EXPECT_EQ(refusalStatus(c.verdict), c.verdict == HeadVerdict::notImplemented ? 501 : 400);
    }
  }
}

TEST(RequestHead, FramingFieldsAreNoted) {
  std::string store;
  HeadParser parser(store);
  const std::string head =
      "POST / HTTP/1.1\r\nhost: a\r\nHOST: b\r\nexpect: 100-continue\r\n"
      "Expect: other\r\nTransfer-Encoding: gzip, chunked\r\n\r\n";
  parseHead(parser, head);
  EXPECT_EQ(parser.hosts(), 2u);
  // The first Expect value is kept, and the later "other" does not replace it.
  EXPECT_EQ(parser.expect(), "100-continue");
  // Field lines are counted, not codings: one line naming two codings counts once, and its value
  // is kept whole.
  EXPECT_EQ(parser.transferEncodings(), 1u);
  EXPECT_EQ(parser.transferEncoding(), "gzip, chunked");
  EXPECT_EQ(parser.contentLengths(), 0u);
  // The records take no more room than the head they came from.
  EXPECT_LE(store.size(), head.size());
}

// What a parser made of one whole input offered at once.
struct Read {
  boost::system::error_code ec;
  // How many bytes put took. It can be less than the input, since body bytes or a second request
  // may follow the head.
  std::size_t used = 0;
  std::string store;
};

// Asserts nothing itself, because many inputs are meant to fail: the error and the count are
// stored for the caller to compare.
void readAll(HeadParser& parser, const std::string& input, Read& read) {
  parser.expectHeadOf(input.size());
  read.used = parser.put(boost::asio::buffer(input), read.ec);
}

// The recogniser takes plain heads and leaves every other one to Beast
// untouched: either way the parser gives the same answer.
TEST(RequestHead, RecogniserTakesPlainHeadsAndLeavesTheRestToBeast) {
  const std::string bearer = "Authorization: Bearer " + std::string(300, 'x') + "\r\n";
  const struct Case {
    const char* name;
    std::string head;
    // False does not mean that the head is bad: a chunked POST is valid and is still left to
    // Beast.
    bool recognised;
  } cases[] = {
      {"GET with Host", "GET / HTTP/1.1\r\nHost: localhost\r\n\r\n", true},
      {"long bearer", "GET /private HTTP/1.1\r\nHost: h\r\n" + bearer + "\r\n", true},
      {"HEAD, query, blanks", "HEAD /p?a=1&b=%20 HTTP/1.1\r\nHost:h\r\nX-B: \t v\tw \t\r\n\r\n",
       true},
      {"empty value", "GET / HTTP/1.1\r\nHost: h\r\nX-E:\r\nX-F: \t\r\n\r\n", true},
      {"close", "GET / HTTP/1.1\r\nHost: h\r\nConnection: Close\r\n\r\n", true},
      {"HTTP/1.0", "GET / HTTP/1.0\r\n\r\n", true},
      {"HTTP/1.0 keep-alive", "GET / HTTP/1.0\r\nconnection: keep-alive\r\n\r\n", true},
      {"Content-Length", "POST /l HTTP/1.1\r\nHost: h\r\nContent-Length: 3\r\n\r\nabc", true},
      {"Content-Length 0", "POST /l HTTP/1.1\r\nHost: h\r\nContent-Length: 000\r\n\r\n", true},
      {"Expect", "POST /l HTTP/1.1\r\nExpect: 100-continue\r\nContent-Length: 1\r\n\r\n", true},
      {"pipelined", "GET / HTTP/1.1\r\nHost: h\r\n\r\nGET /x HTTP/1.1\r\n", true},
      {"obs-fold", "GET / HTTP/1.1\r\nHost: h\r\nX-F: a\r\n b\r\n\r\n", false},
      {"bare LF", "GET / HTTP/1.1\r\nHost: h\nX: y\r\n\r\n", false},
      {"bare CR", "GET / HTTP/1.1\r\nHost: h\rX: y\r\n\r\n", false},
      {"obs-text", "GET / HTTP/1.1\r\nHost: h\r\nX: caf\xc3\xa9\r\n\r\n", false},
      {"control in value", "GET / HTTP/1.1\r\nHost: h\r\nX: a\x01\r\n\r\n", false},
      {"space before colon", "GET / HTTP/1.1\r\nHost : h\r\n\r\n", false},
      {"two Content-Lengths", "POST / HTTP/1.1\r\nContent-Length: 1\r\nContent-Length: 1\r\n\r\nab",
       false},
      {"Content-Length list", "POST / HTTP/1.1\r\nContent-Length: 1,1\r\n\r\na", false},
      {"Content-Length sign", "POST / HTTP/1.1\r\nContent-Length: +1\r\n\r\na", false},
      {"Content-Length huge", "POST / HTTP/1.1\r\nContent-Length: 99999999999999999999\r\n\r\n",
       false},
      {"Transfer-Encoding", "POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n",
       false},
      {"Connection: upgrade", "GET / HTTP/1.1\r\nConnection: upgrade\r\n\r\n", false},
      {"Connection list", "GET / HTTP/1.1\r\nConnection: close, x\r\n\r\n", false},
      {"Upgrade", "GET / HTTP/1.1\r\nUpgrade: h2c\r\n\r\n", false},
      {"Proxy-Connection", "GET / HTTP/1.1\r\nProxy-Connection: close\r\n\r\n", false},
      {"absolute form", "GET http://h/ HTTP/1.1\r\nHost: h\r\n\r\n", false},
      {"asterisk", "OPTIONS * HTTP/1.1\r\nHost: h\r\n\r\n", false},
      {"target outside the set", "GET /a\"b HTTP/1.1\r\nHost: h\r\n\r\n", false},
      {"HTTP/1.2", "GET / HTTP/1.2\r\nHost: h\r\n\r\n", false},
      {"unknown method", "BREW / HTTP/1.1\r\nHost: h\r\n\r\n", false},
      {"lower-case method", "get / HTTP/1.1\r\nHost: h\r\n\r\n", false},
      {"two spaces", "GET  / HTTP/1.1\r\nHost: h\r\n\r\n", false},
      {"end not offered", "GET / HTTP/1.1\r\nHost: h\r\n", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Read fast, beast;
    HeadParser a(fast.store, true);
    // The same input with the recogniser off gives the reference answer.
    HeadParser b(beast.store, false);
    readAll(a, c.head, fast);
    readAll(b, c.head, beast);
    EXPECT_EQ(a.recognised(), c.recognised);
    EXPECT_FALSE(b.recognised());
    EXPECT_EQ(fast.ec, beast.ec);
    // A caller goes on reading from this offset, so a different count would skip bytes or read
    // some twice.
    EXPECT_EQ(fast.used, beast.used);
    // The next line looks at the second parser alone before the accessors of both are read, so the
    // two must agree here.
    ASSERT_EQ(a.is_header_done(), b.is_header_done());
    if (!b.is_header_done() || beast.ec) continue;
    EXPECT_EQ(judgeHead({}, a), judgeHead({}, b));
    EXPECT_EQ(a.methodText(), b.methodText());
    EXPECT_EQ(a.target(), b.target());
    EXPECT_EQ(a.version(), b.version());
    // Comparing the records themselves also shows a difference in a field that no lookup here asks
    // for.
    EXPECT_EQ(a.fields().records(), b.fields().records());
    EXPECT_EQ(a.keep_alive(), b.keep_alive());
    EXPECT_EQ(a.is_done(), b.is_done());
    // Wrapped in EXPECT_TRUE so that gtest does not have to print the optionals.
    EXPECT_TRUE(a.content_length() == b.content_length());
    EXPECT_EQ(a.host(), b.host());
    EXPECT_EQ(a.expect(), b.expect());
  }
}

// A recognised head's body is counted as Beast counts it: into the reader's
// buffer as it has room, and an end before the last byte cuts it short.
TEST(RequestHead, RecognisedBodyIsCountedAsBeastCountsIt) {
  // The second round holds Beast to the same numbers, so they are not merely the recogniser's own.
  for (const bool recognise : {true, false}) {
    SCOPED_TRACE(recognise);
    std::string store;
    HeadParser parser(store, recognise);
    const std::string input = "POST /l HTTP/1.1\r\nHost: h\r\nContent-Length: 5\r\n\r\nabcd";
    boost::system::error_code ec;
    // The input is 52 bytes, a head of 48 and four of the five body bytes. This call stops at the
    // end of the head and leaves "abcd" for later calls.
    const std::size_t head = parser.put(boost::asio::buffer(input), ec);
    ASSERT_FALSE(ec);
    EXPECT_EQ(parser.recognised(), recognise);
    ASSERT_EQ(head, input.size() - 4);
    EXPECT_FALSE(parser.is_done());
    EXPECT_EQ(parser.content_length_remaining().value_or(0), 5u);
    // Smaller than the four bytes at hand, so that the body cannot be taken in one call.
    char body[3];
    parser.bodyInto(body, sizeof body);
    // Three of the four bytes fit. need_buffer reports that one was left over, which is a request
    // for more room and not a broken message.
    EXPECT_EQ(parser.put(boost::asio::buffer(input.data() + head, 4), ec), 3u);
    EXPECT_EQ(ec, boost::beast::http::error::need_buffer);
    EXPECT_EQ(std::string(body, 3), "abc");
    // The same array is handed over again and written from its start, so "abc" had to be checked
    // before this.
    parser.bodyInto(body, sizeof body);
    // Offers the "d" that was not taken, at offset 48 + 3. It fits, so the earlier error is
    // cleared.
    EXPECT_EQ(parser.put(boost::asio::buffer(input.data() + head + 3, 1), ec), 1u);
    EXPECT_FALSE(ec);
    // Of five bytes, three and then one were taken, which leaves one.
    EXPECT_EQ(parser.content_length_remaining().value_or(0), 1u);
    // The input ends with that fifth byte still due, so the message counts as cut short and not as
    // complete.
    parser.put_eof(ec);
    EXPECT_EQ(ec, boost::beast::http::error::partial_message);
  }
}

}  // namespace
}  // namespace latchkey::http
