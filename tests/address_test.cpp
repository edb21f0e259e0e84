// Listen addresses, as the settings and the listener read them.
#include <string>
#include <variant>

#include <gtest/gtest.h>

#include "http/address.hpp"

namespace latchkey::http {
namespace {

TEST(ListenAddress, Parses) {
  struct Case {
    const char* text;
    const char* host;  // nullptr: every local address
    std::uint16_t port;
  };
  const Case cases[] = {
      {":1323", nullptr, 1323},
      {"127.0.0.1:1323", "127.0.0.1", 1323},
      {"0.0.0.0:80", "0.0.0.0", 80},
      {"[::1]:1323", "::1", 1323},
      {"[::]:9323", "::", 9323},
      {"127.0.0.1:0", "127.0.0.1", 0},
      {"127.0.0.1:65535", "127.0.0.1", 65535},
      // A scope id that names an interface, by name or by index (lo is 1).
      {"[fe80::1%lo]:1323", "fe80::1%lo", 1323},
      {"[fe80::1%1]:1323", "fe80::1%lo", 1323},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const auto parsed = parseListenAddress(c.text);
    ASSERT_TRUE(std::holds_alternative<ListenAddress>(parsed)) << std::get<std::string>(parsed);
    const ListenAddress& a = std::get<ListenAddress>(parsed);
    EXPECT_EQ(a.port, c.port);
    if (c.host)
      EXPECT_EQ(a.host ? a.host->to_string() : "none", c.host);
    else
      EXPECT_FALSE(a.host);
  }
}

TEST(ListenAddress, RefusesWithTheReason) {
  struct Case {
    const char* text;
    const char* reason;
  };
  const Case cases[] = {
      {"", "missing port"},
      {"1323", "missing port"},
      {"localhost", "missing port"},
      {"127.0.0.1:", "invalid port"},
      {"127.0.0.1:65536", "invalid port"},
      {"127.0.0.1:-1", "invalid port"},
      {"127.0.0.1:+80", "invalid port"},
      {"127.0.0.1:80x", "invalid port"},
      {"127.0.0.1: 80", "invalid port"},
      {"127.0.0.1:000001323", "invalid port"},
      {"::1:1323", "an IPv6 address goes in brackets"},
      {"[127.0.0.1]:1323", "only an IPv6 address goes in brackets"},
      {"localhost:1323", "the host is not an IP address"},
      {"[::1:1323", "an IPv6 address goes in brackets"},
      {"[localhost]:1323", "the host is not an IP address"},
      {"300.0.0.1:1323", "the host is not an IP address"},
      {" 127.0.0.1:1323", "the host is not an IP address"},
      {"[fe80::1%]:1323", "an empty IPv6 scope id"},
      {"[fe80::1%999]:1323", "the IPv6 scope id names no interface of this host"},
      {"[fe80::1%nosuchif0]:1323", "the IPv6 scope id names no interface of this host"},
      {"[fe80::1%4294967296]:1323", "the IPv6 scope id names no interface of this host"},
      {"[fe80::1%aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa]:1",
       "the IPv6 scope id names no interface of this host"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const auto parsed = parseListenAddress(c.text);
    ASSERT_TRUE(std::holds_alternative<std::string>(parsed));
    EXPECT_EQ(std::get<std::string>(parsed), c.reason);
  }
}

// Pairs of listeners that could never both be bound, and pairs that can.
TEST(ListenAddress, SharePort) {
  struct Case {
    const char* a;
    const char* b;
    bool shared;
  };
  const Case cases[] = {
      {":1323", ":1323", true},
      {":1323", "127.0.0.1:1323", true},
      {":1323", "[::1]:1323", true},
      {"0.0.0.0:1323", "127.0.0.1:1323", true},
      {"[::]:1323", "127.0.0.1:1323", true},
      {"127.0.0.1:1323", "127.0.0.1:1323", true},
      {"[::1]:1323", "[::1]:1323", true},
      {":1323", ":9323", false},
      {"127.0.0.1:1323", "127.0.0.2:1323", false},
      {"0.0.0.0:1323", "[::1]:1323", false},
      {"127.0.0.1:1323", "[::1]:1323", false},
      {":0", ":0", false},
      {"127.0.0.1:0", "127.0.0.1:0", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.a) + " " + c.b);
    const auto a = std::get<ListenAddress>(parseListenAddress(c.a));
    const auto b = std::get<ListenAddress>(parseListenAddress(c.b));
    EXPECT_EQ(sharePort(a, b), c.shared);
    EXPECT_EQ(sharePort(b, a), c.shared);
  }
}

}  // namespace
}  // namespace latchkey::http
