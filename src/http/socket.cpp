#include "http/socket.hpp"

#if LATCHKEY_SOCKET_FAST_PATH
#include <sys/epoll.h>

#include <cerrno>
#endif

namespace latchkey::http {

#if LATCHKEY_SOCKET_FAST_PATH

namespace {

namespace asio_detail = net::detail;
using Reactor = asio_detail::epoll_reactor;
using DescriptorState = Reactor::descriptor_state;

// A private member of Asio's, reached through the explicit instantiation of
// Expose with a pointer to it (access is not checked there): member(Tag{})
// gives the pointer. Each tag names the member and its type.
template <class Tag, typename Tag::type Pointer>
struct Expose {
  friend typename Tag::type member(Tag) { return Pointer; }
};

#define LATCHKEY_EXPOSE(Tag, Type, Pointer) \
  struct Tag {                              \
    using type = Type;                      \
    friend type member(Tag);                \
  };                                        \
  template struct Expose<Tag, Pointer>

LATCHKEY_EXPOSE(EpollFd, int Reactor::*, &Reactor::epoll_fd_);
LATCHKEY_EXPOSE(Allocate, DescriptorState* (Reactor::*)(), &Reactor::allocate_descriptor_state);
LATCHKEY_EXPOSE(StateMutex, asio_detail::conditionally_enabled_mutex DescriptorState::*,
                &DescriptorState::mutex_);
LATCHKEY_EXPOSE(StateReactor, Reactor* DescriptorState::*, &DescriptorState::reactor_);
LATCHKEY_EXPOSE(StateDescriptor, int DescriptorState::*, &DescriptorState::descriptor_);
LATCHKEY_EXPOSE(StateShutdown, bool DescriptorState::*, &DescriptorState::shutdown_);
LATCHKEY_EXPOSE(StateSpeculative, bool (DescriptorState::*)[Reactor::max_ops],
                &DescriptorState::try_speculative_);
LATCHKEY_EXPOSE(StateEvents, std::uint32_t DescriptorState::*,
                &DescriptorState::registered_events_);
LATCHKEY_EXPOSE(TaskResult, unsigned int asio_detail::scheduler_operation::*,
                &asio_detail::scheduler_operation::task_result_);

#undef LATCHKEY_EXPOSE

// As epoll_reactor::register_descriptor registers a socket, with EPOLLRDHUP
// among the events: 0, or the errno of the failed EPOLL_CTL_ADD.
int registerDescriptor(Reactor& reactor, int fd, Reactor::per_descriptor_data& data) {
  data = (reactor.*member(Allocate{}))();
  {
    asio_detail::conditionally_enabled_mutex::scoped_lock lock(data->*member(StateMutex{}));
    data->*member(StateReactor{}) = &reactor;
    data->*member(StateDescriptor{}) = fd;
    data->*member(StateShutdown{}) = false;
    for (bool& speculative : data->*member(StateSpeculative{})) speculative = true;
  }
  epoll_event ev{};
  ev.events = EPOLLIN | EPOLLERR | EPOLLHUP | EPOLLPRI | EPOLLRDHUP | EPOLLET;
  data->*member(StateEvents{}) = ev.events;
  ev.data.ptr = data;
  return ::epoll_ctl(reactor.*member(EpollFd{}), EPOLL_CTL_ADD, fd, &ev) == 0 ? 0 : errno;
}

}  // namespace

// As reactive_socket_service::assign does, with the registration above, and
// the state that accept4 gave the descriptor.
void Socket::assignAccepted(const protocol_type& protocol, int fd, boost::system::error_code& ec) {
  auto& impl = impl_.get_implementation();
  if (impl.socket_ != asio_detail::invalid_socket) {
    ec = net::error::already_open;
    return;
  }
  if (const int error = registerDescriptor(reactor(), fd, impl.reactor_data_)) {
    ec.assign(error, boost::system::system_category());
    return;
  }
  namespace ops = asio_detail::socket_ops;
  impl.socket_ = fd;
  // No possible_dup: close leaves the descriptor's removal from epoll to the kernel.
  impl.state_ = static_cast<ops::state_type>(ops::stream_oriented | ops::non_blocking);
  impl.protocol_ = protocol;
  ec.clear();
}

// The events of the descriptor's last report stay in its state (an operation
// of the scheduler's, which passes them to itself as its result) until the
// next report. A FIN is reported with every report from its arrival on.
bool Socket::mayHoldEof() {
  DescriptorState* data = impl_.get_implementation().reactor_data_;
  if (!data || (data->*member(StateEvents{}) & EPOLLRDHUP) == 0) return true;
  // The base is private: only a C-style cast converts to it.
  auto* report = (asio_detail::scheduler_operation*)data;
  return (report->*member(TaskResult{}) & EPOLLRDHUP) != 0;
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

bool Socket::mayHoldEof() {
  return true;
}

#endif

}  // namespace latchkey::http
