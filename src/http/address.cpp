#include "http/address.hpp"

#include <charconv>

#include <net/if.h>

namespace latchkey::http {

namespace {

// The reason an IPv6 scope id ("eth0" or "2" after the '%') cannot be bound,
// or nothing when it names an interface of this host.
std::optional<std::string> scopeFault(std::string_view scope) {
  if (scope.empty()) return std::string("an empty IPv6 scope id");
  char name[IF_NAMESIZE];
  unsigned index = 0;
  const auto [end, error] = std::from_chars(scope.data(), scope.data() + scope.size(), index);
  const bool numeric = error == std::errc() && end == scope.data() + scope.size();
  if (numeric ? ::if_indextoname(index, name) == nullptr
              : scope.size() >= IF_NAMESIZE || ::if_nametoindex(std::string(scope).c_str()) == 0)
    return std::string("the IPv6 scope id names no interface of this host");
  return std::nullopt;
}

// Whether the host (none: every address) takes in every address of `other`'s family.
bool covers(const std::optional<boost::asio::ip::address>& host,
            const std::optional<boost::asio::ip::address>& other) {
  if (!host) return true;
  if (!host->is_unspecified()) return false;
  return host->is_v6() || (other && other->is_v4());
}

}  // namespace

bool sharePort(const ListenAddress& a, const ListenAddress& b) {
  if (a.port == 0 || a.port != b.port) return false;
  return covers(a.host, b.host) || covers(b.host, a.host) || a.host == b.host;
}

std::variant<ListenAddress, std::string> parseListenAddress(std::string_view text) {
  const std::size_t colon = text.rfind(':');
  if (colon == std::string_view::npos) return std::string("missing port");
  std::string_view host = text.substr(0, colon);
  const std::string_view portText = text.substr(colon + 1);
  ListenAddress address;
  // Digits only: from_chars alone would take a sign or leave a port of "" as 0.
  if (portText.empty() || portText.size() > 5 ||
      portText.find_first_not_of("0123456789") != std::string_view::npos)
    return std::string("invalid port");
  auto [end, error] =
      std::from_chars(portText.data(), portText.data() + portText.size(), address.port);
  if (error != std::errc() || end != portText.data() + portText.size())
    return std::string("invalid port");
  if (host.empty()) return address;
  const bool bracketed = host.size() >= 2 && host.front() == '[' && host.back() == ']';
  if (bracketed) host = host.substr(1, host.size() - 2);
  // An IPv6 address without brackets would leave its last group in doubt as
  // the port ("::1:1323").
  if (!bracketed && host.find(':') != std::string_view::npos)
    return std::string("an IPv6 address goes in brackets");
  if (const std::size_t percent = host.find('%'); bracketed && percent != std::string_view::npos)
    if (auto fault = scopeFault(host.substr(percent + 1))) return *fault;
  boost::system::error_code ec;
  const boost::asio::ip::address ip = boost::asio::ip::make_address(std::string(host), ec);
  if (ec) return std::string("the host is not an IP address");
  if (bracketed && !ip.is_v6()) return std::string("only an IPv6 address goes in brackets");
  address.host = ip;
  return address;
}

}  // namespace latchkey::http
