// The socket of one client connection: a TCP stream socket bound to one
// thread's io_context, without executor type erasure, with two additions the
// connection uses: taking over an accepted descriptor, and waiting until it
// is readable.
//
// Each addition has two implementations. The fast path reaches into Asio's
// internals and saves system calls: the EPOLL_CTL_MOD of every wait (one per
// request on a kept connection), and two more per connection (no FIONBIO
// ioctl on assign, no EPOLL_CTL_DEL on close), and the read that would only
// find a kept connection's socket drained after each request (see
// mayHoldEof). The public fallback uses
// Asio's public API only (assign, non_blocking(true), async_wait).
//
// The fast path is compiled only for the Boost versions it has been checked
// against (the #if below) and only when the build asks for it
// (CMake option LATCHKEY_ASIO_INTERNALS, on by default); every other build
// takes the fallback. What it depends on, all in boost/asio/detail/:
//   - basic_socket::impl_ (protected) and its get_implementation(), giving
//     reactive_socket_service<tcp>::implementation_type with the members
//     socket_ (the descriptor), state_ (socket_ops::state_type), protocol_
//     and reactor_data_ (reactor::per_descriptor_data), which
//     reactive_socket_service_base::do_assign fills;
//   - the registration that epoll_reactor::register_descriptor makes, done
//     by assignAccepted itself so that the one EPOLL_CTL_ADD asks for
//     EPOLLRDHUP too: the private allocate_descriptor_state() and epoll_fd_,
//     and descriptor_state's private mutex_, reactor_, descriptor_,
//     shutdown_, try_speculative_ and registered_events_ (reached as
//     socket.cpp's Expose does, by explicit instantiation); mayHoldEof reads
//     the events of the descriptor's last report, which epoll_reactor::run
//     leaves in its scheduler_operation::task_result_ (protected, of a
//     private base);
//   - the state bits socket_ops::non_blocking (user_set_non_blocking |
//     internal_non_blocking: no FIONBIO before a read or write, and
//     non_blocking() reports true) and socket_ops::possible_dup (set by
//     assign; cleared, close leaves the descriptor's removal from epoll to
//     the kernel, which is right since no other descriptor shares it);
//   - net::detail::reactor (epoll_reactor) found with use_service, and its
//     start_op(op_type, descriptor, descriptor_data, op, is_continuation,
//     allow_speculative), called with read_op, false and true: an empty read
//     queue with try_speculative_ set calls the op's perform at once, and a
//     done_and_exhausted status clears try_speculative_ and posts the
//     completion; otherwise the op is queued until epoll reports the
//     descriptor (registered edge-triggered for reading at assign, so no
//     epoll_ctl here). Boost 1.82 gave start_op two more parameters
//     (on_immediate, immediate_arg) and kept this six-parameter overload,
//     which posts an immediate completion to the scheduler as 1.81 does;
//   - reactor_op (its constructor from a success code, a perform function
//     returning reactor_op::status, and a complete function), ec_,
//     BOOST_ASIO_DEFINE_HANDLER_PTR, handler_work, binder1 and fenced_block,
//     used as Asio's own reactive_wait_op uses them.
// After a Boost upgrade, before adding its version to the list: compare
// those declarations (epoll_reactor.hpp and impl/epoll_reactor.ipp,
// reactive_socket_service_base.hpp and .ipp, reactive_socket_service.hpp,
// socket_ops.hpp, reactor_op.hpp, reactive_wait_op.hpp, scheduler_operation.hpp
// and impl/scheduler.ipp) with the ones above; then build and run the release
// and sanitizer test suites with the option on and off (tests/socket/ counts
// the epoll_ctl and FIONBIO calls of each path and checks what mayHoldEof
// says), and compare the shared benchmark directory's `syscalls` figures and
// bench/kept_syscalls.sh's with docs/internals.md's.
#pragma once

#include <cstddef>
#include <memory>
#include <utility>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/version.hpp>

#include "http/context.hpp"

// The fast path: asked for by the build, and on a Boost version it has been
// checked against (BOOST_VERSION / 100; add a version only after the checks above).
#if !defined(LATCHKEY_ASIO_INTERNALS) || LATCHKEY_ASIO_INTERNALS
#if BOOST_VERSION / 100 == 1081 || BOOST_VERSION / 100 == 1083
#define LATCHKEY_SOCKET_FAST_PATH 1
#endif
#endif
#ifndef LATCHKEY_SOCKET_FAST_PATH
#define LATCHKEY_SOCKET_FAST_PATH 0
#endif

namespace latchkey::http {

// Whether this build's Socket reaches into Asio's internals.
inline constexpr bool kSocketFastPath = LATCHKEY_SOCKET_FAST_PATH != 0;

class Socket final : public net::basic_stream_socket<net::ip::tcp, net::io_context::executor_type> {
 public:
  using basic_stream_socket::basic_stream_socket;

  // Takes over a descriptor that accept4 made non-blocking and that no other
  // descriptor shares, and sets the socket non-blocking (so answers are
  // written without waiting). The fast path tells Asio both in its socket
  // state instead of asking the kernel again.
  void assignAccepted(const protocol_type& protocol, int fd, boost::system::error_code& ec);

  // Calls `handler(error_code)` once the socket may be readable. The caller
  // reads until it finds the socket drained before it waits again, here or
  // with Asio's own reads. The fallback is async_wait, which re-arms epoll for
  // every wait (one EPOLL_CTL_MOD call). The fast path takes the reactor's
  // speculative path, as a read does: it completes at once when the reactor
  // has seen the socket readable since its last wait or read, and otherwise
  // waits for the next report without a system call. It takes that readiness
  // as used up, as a read that drained the socket does.
  template <class Handler>
  void asyncWaitReadable(Handler handler);

  // After a read that got fewer bytes than it had room for: whether the
  // client's FIN may have come with them. The event loop reports a socket
  // once for all that arrived together, so a FIN read past in this way is not
  // reported again, and only a further read finds it. The fast path registers
  // the socket for EPOLLRDHUP as well and answers from the readiness the loop
  // last saw: a FIN that came later is reported on its own. The fallback
  // cannot tell and always answers yes.
  bool mayHoldEof();

#if LATCHKEY_SOCKET_FAST_PATH
 private:
  template <class Handler>
  class ReadableWait;
  // The reactor of the socket's event loop.
  net::detail::reactor& reactor();
#endif
};

#if LATCHKEY_SOCKET_FAST_PATH

template <class Handler>
class Socket::ReadableWait final : public net::detail::reactor_op {
 public:
  using IoExecutor = net::io_context::executor_type;
  BOOST_ASIO_DEFINE_HANDLER_PTR(ReadableWait);

  ReadableWait(Handler& handler, const IoExecutor& ex)
      : reactor_op(boost::system::error_code(), &ReadableWait::perform, &ReadableWait::complete),
        handler_(std::move(handler)),
        work_(handler_, ex) {}

 private:
  static status perform(reactor_op*) { return done_and_exhausted; }

  // As Asio's own wait operation completes.
  static void complete(void* owner, net::detail::operation* base, const boost::system::error_code&,
                       std::size_t) {
    auto* o = static_cast<ReadableWait*>(base);
    ptr p = {std::addressof(o->handler_), o, o};
    net::detail::handler_work<Handler, IoExecutor> work(std::move(o->work_));
    net::detail::binder1<Handler, boost::system::error_code> handler(o->handler_, o->ec_);
    p.h = std::addressof(handler.handler_);
    p.reset();
    if (owner) {
      net::detail::fenced_block b(net::detail::fenced_block::half);
      work.complete(handler, handler.handler_);
    }
  }

  Handler handler_;
  net::detail::handler_work<Handler, IoExecutor> work_;
};

template <class Handler>
void Socket::asyncWaitReadable(Handler handler) {
  using Op = ReadableWait<Handler>;
  typename Op::ptr p = {std::addressof(handler), Op::ptr::allocate(handler), nullptr};
  p.p = new (p.v) Op(handler, get_executor());
  auto& impl = impl_.get_implementation();
  reactor().start_op(net::detail::reactor::read_op, impl.socket_, impl.reactor_data_, p.p, false,
                     true);
  p.v = p.p = nullptr;
}

#else

template <class Handler>
void Socket::asyncWaitReadable(Handler handler) {
  async_wait(wait_read, std::move(handler));
}

#endif

}  // namespace latchkey::http
