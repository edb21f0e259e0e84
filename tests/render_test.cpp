#include "http/render.hpp"

#include <gtest/gtest.h>
#include <boost/json.hpp>

#include <charconv>
#include <cmath>
#include <cstdint>
#include <limits>
#include <string>

namespace latchkey::http {
namespace {

namespace json = boost::json;
using namespace std::string_literals;

std::string encode(const json::value& v, bool pretty = false) {
  Result<std::string> r = encodeJson(v, pretty);
  EXPECT_TRUE(r.ok());
  return r.ok() ? r.value() : std::string();
}

TEST(EncodeJson, ErrorBodyCompactAndPretty) {
  const json::value body = {{"message", "Not Found"}};
  EXPECT_EQ(encode(body), R"({"message":"Not Found"})");
  EXPECT_EQ(encode(body, true), "{\n  \"message\": \"Not Found\"\n}");
}

TEST(EncodeJson, NestedLayout) {
  json::object inner;
  inner["y"] = true;
  inner["x"] = nullptr;
  json::object root;
  root["b"] = json::array{1, json::object{{"c", json::array{}}}, json::object{}};
  root["a"] = inner;
  const json::value v = root;

  EXPECT_EQ(encode(v), R"({"a":{"x":null,"y":true},"b":[1,{"c":[]},{}]})");
  EXPECT_EQ(encode(v, true),
            "{\n"
            "  \"a\": {\n"
            "    \"x\": null,\n"
            "    \"y\": true\n"
            "  },\n"
            "  \"b\": [\n"
            "    1,\n"
            "    {\n"
            "      \"c\": []\n"
            "    },\n"
            "    {}\n"
            "  ]\n"
            "}");
  EXPECT_EQ(encode(json::array{"a", false}, true), "[\n  \"a\",\n  false\n]");
  EXPECT_EQ(encode(json::object{}, true), "{}");
  EXPECT_EQ(encode(json::string("x"), true), "\"x\"");
}

TEST(EncodeJson, MembersInByteOrderOfKeys) {
  // Upper case sorts before "_" and lower case; bytes of 0x80 and up sort last.
  json::object o;
  for (const char* k : {"b", "\xc3\xa9", "aa", "B", "a", "_", ""}) o[k] = 1;
  EXPECT_EQ(encode(o), "{\"\":1,\"B\":1,\"_\":1,\"a\":1,\"aa\":1,\"b\":1,\"\xc3\xa9\":1}");

  // Objects inside arrays are sorted too, and keys are escaped like strings.
  json::object inner;
  inner["z<"] = 2;
  inner["y"] = 1;
  EXPECT_EQ(encode(json::array{inner}), R"([{"y":1,"z\u003c":2}])");
}

TEST(EncodeJson, StringEscapes) {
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
    EXPECT_EQ(encode(json::string(c.in)), "\"" + c.out + "\"") << testing::PrintToString(c.in);
  }
}

TEST(EncodeJson, Numbers) {
  struct Case {
    json::value in;
    std::string out;
  };
  const Case cases[] = {
      {std::numeric_limits<std::int64_t>::min(), "-9223372036854775808"},
      {std::numeric_limits<std::uint64_t>::max(), "18446744073709551615"},
      {0, "0"},
      {1.0, "1"},
      {-0.0, "-0"},
      {0.5, "0.5"},
      {0.1, "0.1"},
      {-12345.678, "-12345.678"},
      {1e-6, "0.000001"},
      {1.5e-7, "1.5e-7"},
      {-2.5e-10, "-2.5e-10"},
      {1e-100, "1e-100"},
      {5e-324, "5e-324"},
      {1e20, "100000000000000000000"},
      // Shortest digits padded with zeros, not the exact binary value.
      {123456789012345678901.0, "123456789012345680000"},
      {1e21, "1e+21"},
      {1.7976931348623157e308, "1.7976931348623157e+308"},
  };
  for (const Case& c : cases) {
    const std::string text = encode(c.in);
    EXPECT_EQ(text, c.out);
    if (c.in.is_double()) {
      // The text reads back to exactly the same double.
      double back = 0;
      std::from_chars(text.data(), text.data() + text.size(), back);
      EXPECT_EQ(back, c.in.get_double()) << text;
    }
  }
}

TEST(EncodeJson, NonFiniteNumberIsAnErrorAndWritesNothing) {
  for (double bad : {std::nan(""), std::numeric_limits<double>::infinity(),
                     -std::numeric_limits<double>::infinity()}) {
    // The bad number comes after members that have already been written.
    const json::value v = {{"a", "text"}, {"b", json::array{1, bad}}};
    Result<std::string> r = encodeJson(v, false);
    ASSERT_FALSE(r.ok());
    EXPECT_NE(r.error().internal(), nullptr);

    std::string out = "kept";
    Outcome err = appendJson(out, v, true);
    EXPECT_TRUE(err.failed());
    EXPECT_EQ(out, "kept");
  }
}

TEST(EncodeJson, AppendsToCallerBuffer) {
  std::string out = "x=";
  EXPECT_FALSE(appendJson(out, json::value{{"k", 1}}, false).failed());
  EXPECT_EQ(out, R"(x={"k":1})");
}

TEST(EncodeJson, NestingDeeperThanLimitIsAnError) {
  const auto nest = [](std::size_t depth) {
    json::value v = json::array{};
    for (std::size_t i = 1; i < depth; ++i) {
      json::value outer = i % 2 ? json::value(json::object{}) : json::value(json::array{});
      if (outer.is_object()) {
        outer.get_object()["k"] = std::move(v);
      } else {
        outer.get_array().push_back(std::move(v));
      }
      v = std::move(outer);
    }
    return v;
  };
  EXPECT_TRUE(encodeJson(nest(kMaxEncodeDepth), true).ok());
  Result<std::string> r = encodeJson(nest(kMaxEncodeDepth + 1), false);
  ASSERT_FALSE(r.ok());
  EXPECT_NE(r.error().internal(), nullptr);
}

}  // namespace
}  // namespace latchkey::http
