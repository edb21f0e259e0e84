#include "http/serving.hpp"

#include <malloc.h>

#include <algorithm>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "http/connection.hpp"

namespace latchkey::http {

namespace {

// Connections served at once that steady traffic stays within: a request that
// arrives whole is served without waiting, so only requests waiting for a
// slow client are served at the same time.
constexpr std::size_t kSteadyServing = 32;

void giveBack(std::string& s) {
  if (s.capacity() > kKeepCapacity) std::string().swap(s);
}

}  // namespace

void RequestState::endRequest() {
  parser.reset();
  context.end();
  context.giveBackGrownBuffers(kKeepCapacity);
  giveBack(headStore);
  giveBack(responseBody);
  giveBack(out);
}

BodyChunk RequestState::readBody(char* data, std::size_t size) {
  return serving->readBody(data, size);
}

net::awaitable<void> RequestState::awaitBody() {
  return serving->awaitBody();
}

void RequestServers::take(std::unique_ptr<Connection> conn) {
  if (waiting_.empty()) {
    auto executor = conn->executor();
    net::co_spawn(executor, run(std::move(conn)), net::detached);
    return;
  }
  Waiter waiter = std::move(waiting_.back());
  waiting_.pop_back();
  // Resumes the waiting coroutine at once, on this thread: it serves what has
  // arrived and comes back to wait before this returns, unless a request
  // makes it wait for the client.
  std::move(waiter)(std::move(conn));
}

net::awaitable<void> RequestServers::run(std::unique_ptr<Connection> first) {
  // The coroutine's own state, lent to each connection it serves.
  const auto state = std::make_unique<RequestState>();
  co_await Connection::serve(std::move(first), *state);
}

bool RequestServers::turnEnded() {
  --serving_;
  trimAfterBurst();
  return waiting_.size() < kMaxWaiting;
}

net::awaitable<std::unique_ptr<Connection>> RequestServers::next() {
  return net::async_initiate<const net::use_awaitable_t<>&, void(std::unique_ptr<Connection>)>(
      [this](Waiter waiter) { waiting_.push_back(std::move(waiter)); }, net::use_awaitable);
}

// When more connections were served at once than twice what steady traffic
// needs (many slow clients, each holding a coroutine and its state's buffers)
// and they have ended, the memory they took lies free between what is still
// in use, where the allocator keeps it: malloc_trim gives its pages back to
// the system. (After 5,000 slow clients with 900 KiB heads each had gone from
// 4 loops, 270-350 MB stayed resident without it, 13 MB with it.) A loop trims
// once most of such a burst has ended, and again when the last of it has.
// Steady traffic never trims; a trim walks all of the allocator's free memory,
// which took up to 80 ms there.
void RequestServers::trimAfterBurst() {
  const bool ending = servingPeak_ > 2 * kSteadyServing && serving_ <= kSteadyServing;
  const bool ended = burstTrimmed_ && serving_ == 0;
  if (!ending && !ended) return;
  burstTrimmed_ = ending;
  servingPeak_ = serving_;
  ::malloc_trim(0);
}

}  // namespace latchkey::http
