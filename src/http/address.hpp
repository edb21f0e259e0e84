// Listen addresses as the settings and the server take them: "host:port",
// the host an IP address (IPv6 in brackets) or empty for every local address.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include <boost/asio/ip/address.hpp>

namespace latchkey::http {

struct ListenAddress {
  // None: every local address (IPv6 and IPv4 alike where the host has IPv6).
  std::optional<boost::asio::ip::address> host;
  std::uint16_t port = 0;  // 0: one the system picks
};

// Parses "127.0.0.1:1323", "[::1]:1323" or ":1323". Host names are not looked
// up: the host is an IP address or nothing. An IPv6 scope id ("[fe80::1%eth0]")
// must name an interface of this host, by name or index. Returns the reason a
// text is not an address, such as "missing port"; the reason never repeats the
// text.
std::variant<ListenAddress, std::string> parseListenAddress(std::string_view text);

// Whether two listeners could never both be bound: the same port (not 0, which
// the system picks) where one's host covers the other's: the same address, or
// every local address (no host, "0.0.0.0" among IPv4, "::" for both families).
bool sharePort(const ListenAddress& a, const ListenAddress& b);

}  // namespace latchkey::http
