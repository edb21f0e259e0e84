#include "http/address.hpp"

#include <charconv>

namespace latchkey::http {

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
  boost::system::error_code ec;
  const boost::asio::ip::address ip = boost::asio::ip::make_address(std::string(host), ec);
  if (ec) return std::string("the host is not an IP address");
  if (bracketed && !ip.is_v6()) return std::string("only an IPv6 address goes in brackets");
  address.host = ip;
  return address;
}

}  // namespace latchkey::http
