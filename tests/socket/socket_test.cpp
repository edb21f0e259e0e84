// Socket on both of its paths: what taking over an accepted descriptor and
// waiting for readability do, and the epoll_ctl and FIONBIO calls each makes
// (counted by syscall_count.cpp, linked into this executable only). The fast
// path (Asio's internals) must make none beyond the one EPOLL_CTL_ADD of a
// new connection; the fallback (Asio's public API) re-arms epoll once per
// wait, asks FIONBIO once and removes the descriptor from epoll at close.
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "http/socket.hpp"
#include "syscall_count.hpp"

namespace latchkey::testing {
namespace {

using boost::system::error_code;
using http::kSocketFastPath;
using http::Socket;
namespace net = boost::asio;

// A connection as the listener hands it over: `fd` accepted with accept4
// (non-blocking, close-on-exec), `client` its peer.
class SocketTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const int listener = ::socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(listener, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof address;
    ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), size), 0);
    ASSERT_EQ(::listen(listener, 1), 0);
    ASSERT_EQ(::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &size), 0);
    client_ = ::socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_EQ(::connect(client_, reinterpret_cast<sockaddr*>(&address), size), 0);
    fd_ = ::accept4(listener, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    ::close(listener);
    ASSERT_GE(fd_, 0);
    syscallCount().watch(fd_);
  }
  void TearDown() override {
    syscallCount().watch(-1);
    if (client_ >= 0) ::close(client_);
  }

  // Hands the accepted descriptor to `socket`.
  ::testing::AssertionResult assign(Socket& socket) {
    error_code ec;
    socket.assignAccepted(net::ip::tcp::v4(), fd_, ec);
    if (ec) return ::testing::AssertionFailure() << "assignAccepted: " << ec.message();
    // Answers are written at once only on a socket Asio knows is
    // non-blocking; on any other, its reads would block in poll.
    if (!socket.non_blocking()) return ::testing::AssertionFailure() << "not non-blocking";
    return ::testing::AssertionSuccess();
  }

  // Reads what the socket holds until it finds it drained.
  std::string drain(Socket& socket) {
    std::string got;
    char data[64];
    for (;;) {
      error_code ec;
      const std::size_t n = socket.read_some(net::buffer(data), ec);
      got.append(data, n);
      if (ec == net::error::would_block) return got;
      if (ec) return got + "<" + ec.message() + ">";
    }
  }

  // A read's failure as drain() and shortRead() give it.
  static std::string failed(error_code ec) {
    std::string text = "<";
    text += ec.message();
    text += ">";
    return text;
  }

  // Lets the loop see what has arrived, then reads it once, with room for more.
  std::string shortRead(Socket& socket) {
    io_.poll();
    char data[64];
    error_code ec;
    const std::size_t n = socket.read_some(net::buffer(data), ec);
    if (ec) return failed(ec);
    return std::string(data, n);
  }

  net::io_context io_{1};
  // Keeps the loop from stopping between waits, when it has nothing to do.
  net::executor_work_guard<net::io_context::executor_type> work_ = net::make_work_guard(io_);
  int fd_ = -1;
  int client_ = -1;
};

// One wait for readability, started at once, and how it ended.
struct Wait {
  explicit Wait(Socket& socket) {
    socket.asyncWaitReadable([this](error_code ec) {
      done = true;
      result = ec;
    });
  }
  bool done = false;
  error_code result;
};

TEST_F(SocketTest, TakesOverAnAcceptedDescriptorAsNonBlocking) {
  {
    Socket socket(io_);
    ASSERT_TRUE(assign(socket));
    EXPECT_EQ(drain(socket), "");
    EXPECT_EQ(syscallCount().adds(), 1);
    EXPECT_EQ(syscallCount().fionbio(), kSocketFastPath ? 0 : 1);
  }
  // The close: the kernel drops a descriptor that no other shares from epoll.
  EXPECT_EQ(syscallCount().deletes(), kSocketFastPath ? 0 : 1);
}

TEST_F(SocketTest, AWaitEndsWhenDataArrivesAndTheFastPathRearmsNothing) {
  Socket socket(io_);
  ASSERT_TRUE(assign(socket));
  int waits = 0;
  for (const std::string sent : {"a", "bc", "def"}) {
    auto wait = std::make_unique<Wait>(socket);
    ++waits;
    io_.poll();
    // Readiness seen before the last read may end a wait at once; the socket
    // is then found drained and waited for again.
    if (wait->done) {
      EXPECT_FALSE(wait->result);
      EXPECT_EQ(drain(socket), "");
      wait = std::make_unique<Wait>(socket);
      ++waits;
      io_.poll();
    }
    ASSERT_FALSE(wait->done) << "a wait ended with nothing to read";
    ASSERT_EQ(::write(client_, sent.data(), sent.size()), static_cast<ssize_t>(sent.size()));
    // The deadline only bounds a hang.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!wait->done && std::chrono::steady_clock::now() < deadline)
      io_.run_one_for(std::chrono::milliseconds(100));
    ASSERT_TRUE(wait->done) << "the wait did not end when " << sent << " arrived";
    EXPECT_FALSE(wait->result) << wait->result.message();
    EXPECT_EQ(drain(socket), sent);
  }
  EXPECT_EQ(syscallCount().modifies(), kSocketFastPath ? 0 : waits);
}

TEST_F(SocketTest, AWaitEndsWithAnErrorWhenTheSocketCloses) {
  Socket socket(io_);
  ASSERT_TRUE(assign(socket));
  Wait first(socket);
  io_.poll();
  if (first.done) drain(socket);
  Wait pending(socket);
  io_.poll();
  ASSERT_FALSE(pending.done);
  socket.close();
  io_.poll();
  ASSERT_TRUE(pending.done) << "closing the socket left its wait pending";
  EXPECT_EQ(pending.result, net::error::operation_aborted) << pending.result.message();
}

// What a read of the bytes the client sent, with room for more, leaves
// mayHoldEof to say once the loop has seen them arrive; with `fin` the
// client closes its side right after them.
TEST_F(SocketTest, AShortReadAfterTheClientsFinMayHoldTheEof) {
  Socket socket(io_);
  ASSERT_TRUE(assign(socket));
  ASSERT_EQ(::write(client_, "abc", 3), 3);
  ASSERT_EQ(::shutdown(client_, SHUT_WR), 0);
  EXPECT_EQ(shortRead(socket), "abc");
  // Only the next read finds the end.
  EXPECT_TRUE(socket.mayHoldEof());
  EXPECT_EQ(drain(socket), failed(net::error::eof));
}

TEST_F(SocketTest, AShortReadWithoutAFinShowsTheSocketDrainedOnTheFastPath) {
  Socket socket(io_);
  ASSERT_TRUE(assign(socket));
  ASSERT_EQ(::write(client_, "abc", 3), 3);
  EXPECT_EQ(shortRead(socket), "abc");
  // The fallback cannot tell.
  EXPECT_EQ(socket.mayHoldEof(), !kSocketFastPath);
  // A FIN that comes later is reported on its own, and the wait ends.
  Wait wait(socket);
  ASSERT_EQ(::shutdown(client_, SHUT_WR), 0);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!wait.done && std::chrono::steady_clock::now() < deadline)
    io_.run_one_for(std::chrono::milliseconds(100));
  ASSERT_TRUE(wait.done) << "the FIN was not reported";
  EXPECT_EQ(drain(socket), failed(net::error::eof));
}

}  // namespace
}  // namespace latchkey::testing
