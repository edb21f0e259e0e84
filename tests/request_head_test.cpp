// The flat request head: the parser's records and the field lookup on them.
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
