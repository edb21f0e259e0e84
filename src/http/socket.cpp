#include "http/socket.hpp"

namespace latchkey::http {

#if LATCHKEY_SOCKET_FAST_PATH

void Socket::assignAccepted(const protocol_type& protocol, int fd, boost::system::error_code& ec) {
  assign(protocol, fd, ec);
  if (ec) return;
  namespace ops = net::detail::socket_ops;
  auto& state = impl_.get_implementation().state_;
  state = static_cast<ops::state_type>((state & ~ops::possible_dup) | ops::non_blocking);
}

net::detail::reactor& Socket::reactor() {
  // Looked up once per thread: a thread runs one loop.
  thread_local net::execution_context* context = nullptr;
  thread_local net::detail::reactor* reactor = nullptr;
  net::execution_context& mine = get_executor().context();
  if (context != &mine) {
    reactor = &net::use_service<net::detail::reactor>(static_cast<net::io_context&>(mine));
    context = &mine;
  }
  return *reactor;
}

#else

void Socket::assignAccepted(const protocol_type& protocol, int fd, boost::system::error_code& ec) {
  assign(protocol, fd, ec);
  if (ec) return;
  // accept4 made the descriptor non-blocking already, but Asio does not know
  // that without asking (one FIONBIO ioctl).
  non_blocking(true, ec);
}

#endif

}  // namespace latchkey::http
