// The request head: the parser's records, the field lookup on them, and the
// framing rules that decide whether a head is served or refused.
#include <string>

#include <gtest/gtest.h>

#include "http/request_head.hpp"

namespace latchkey::http {
namespace {

// Parses a whole head; the store then holds its records.
void parseHead(HeadParser& parser, const std::string& head) {
  boost::system::error_code ec;
  parser.expectHeadOf(head.size());
  parser.put(boost::asio::buffer(head), ec);
  ASSERT_FALSE(ec) << ec.message();
  ASSERT_TRUE(parser.is_header_done());
}

TEST(RequestHead, FieldLookup) {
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
  EXPECT_EQ(parser.version(), 11);
  EXPECT_EQ(parser.hosts(), 1u);

  const HeaderFields fields = parser.fields();
  const struct Case {
    const char* name;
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
    const char* headers;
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
    std::string store;
    HeadParser parser(store);
    const std::string head =
        std::string("POST /echo HTTP/") + c.version + "\r\nHost: t\r\n" + c.headers + "\r\n";
    boost::system::error_code ec;
    parser.expectHeadOf(head.size());
    parser.put(boost::asio::buffer(head), ec);
    // The parser itself may refuse some forms: they are malformed all the same.
    if (ec) {
      EXPECT_EQ(judgeHead(ec, parser), HeadVerdict::malformed) << ec.message();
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
  EXPECT_EQ(parser.expect(), "100-continue");
  EXPECT_EQ(parser.transferEncodings(), 1u);
  EXPECT_EQ(parser.transferEncoding(), "gzip, chunked");
  EXPECT_EQ(parser.contentLengths(), 0u);
  // The records take no more room than the head they came from.
  EXPECT_LE(store.size(), head.size());
}

}  // namespace
}  // namespace latchkey::http
