#include "http/render.hpp"

#include <gtest/gtest.h>

#include <initializer_list>
#include <string>

namespace latchkey::http {
namespace {

using namespace std::string_literals;

std::string object(std::initializer_list<StringMember> members, bool pretty = false) {
  std::string out;
  appendStringObject(out, members, pretty);
  return out;
}

TEST(StringObject, CompactAndPretty) {
  EXPECT_EQ(object({{"message", "Not Found"}}), R"({"message":"Not Found"})");
  EXPECT_EQ(object({{"message", "Not Found"}}, true), "{\n  \"message\": \"Not Found\"\n}");
  EXPECT_EQ(object({{"b", "2"}, {"a", "1"}}, true), "{\n  \"a\": \"1\",\n  \"b\": \"2\"\n}");
  EXPECT_EQ(object({}), "{}");
  EXPECT_EQ(object({}, true), "{}");
}

TEST(StringObject, AppendsToCallerBuffer) {
  std::string out = "x=";
  appendStringObject(out, {{"k", "v"}}, false);
  EXPECT_EQ(out, R"(x={"k":"v"})");
}

TEST(StringObject, MembersInByteOrderOfKeys) {
  // Upper case sorts before "_" and lower case; bytes of 0x80 and up sort last.
  EXPECT_EQ(object({{"b", "1"},
                    {"\xc3\xa9", "2"},
                    {"aa", "3"},
                    {"B", "4"},
                    {"a", "5"},
                    {"_", "6"},
                    {"", "7"}}),
            "{\"\":\"7\",\"B\":\"4\",\"_\":\"6\",\"a\":\"5\",\"aa\":\"3\",\"b\":\"1\","
            "\"\xc3\xa9\":\"2\"}");
  // More members than the inline ordering holds.
  EXPECT_EQ(object({{"j", ""},
                    {"i", ""},
                    {"h", ""},
                    {"g", ""},
                    {"f", ""},
                    {"e", ""},
                    {"d", ""},
                    {"c", ""},
                    {"b", ""},
                    {"a", ""}}),
            R"({"a":"","b":"","c":"","d":"","e":"","f":"","g":"","h":"","i":"","j":""})");
}

TEST(StringObject, StringEscapes) {
  struct Case {
    std::string in, out;
  };
  const Case cases[] = {
      {"plain text", "plain text"},
      {"\"\\", R"(\"\\)"},
      {"\n\r\t", R"(\n\r\t)"},
      {"\b\f\x01\x1f"s, R"(\u0008\u000c\u0001\u001f)"},
      {"a\0b"s, R"(a\u0000b)"},
      {"<a&b>", R"(\u003ca\u0026b\u003e)"},
      {"'/\x7f", "'/\x7f"},
      // Valid multi-byte characters, U+FFFD included, are copied as is.
      {"\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80\xef\xbf\xbd",
       "\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80\xef\xbf\xbd"},
      {"\xe2\x80\xa8|\xe2\x80\xa9", R"(\u2028|\u2029)"},
      // Every invalid byte becomes one replacement character.
      {"a\x80z", R"(a\ufffdz)"},                                      // lone continuation
      {"a\xe2\x82", R"(a\ufffd\ufffd)"},                              // truncated at the end
      {"\xe2\x82z", R"(\ufffd\ufffdz)"},                              // truncated mid-string
      {"\xc0\xaf\xe0\x80\xaf", R"(\ufffd\ufffd\ufffd\ufffd\ufffd)"},  // overlong
      {"\xed\xa0\x80", R"(\ufffd\ufffd\ufffd)"},                      // surrogate U+D800
      {"\xf4\x90\x80\x80", R"(\ufffd\ufffd\ufffd\ufffd)"},            // above U+10FFFF
      {"\xf5\xff", R"(\ufffd\ufffd)"},
  };
  for (const Case& c : cases) {
    // Keys are escaped exactly like values.
    EXPECT_EQ(object({{"k", c.in}}), "{\"k\":\"" + c.out + "\"}") << testing::PrintToString(c.in);
    EXPECT_EQ(object({{c.in, "v"}}), "{\"" + c.out + "\":\"v\"}") << testing::PrintToString(c.in);
    // Plain text around it, so that it falls at every place of a block of
    // bytes that the writer skips over at once.
    for (std::size_t before = 0; before <= 33; ++before) {
      const std::string a(before, 'a'), z(33 - before, 'z');
      EXPECT_EQ(object({{"k", a + c.in + z}}), "{\"k\":\"" + a + c.out + z + "\"}")
          << before << " " << testing::PrintToString(c.in);
    }
  }
}

}  // namespace
}  // namespace latchkey::http
