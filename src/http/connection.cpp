// A connection's parts in the order of its life: accept, wait for a request,
// serve the requests that have arrived (head, body, answer), close.
#include "http/connection.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <chrono>
#include <cstdint>
#include <ctime>
#include <exception>
#include <tuple>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/beast/http/error.hpp>

#include "http/access.hpp"
#include "http/errors.hpp"
#include "log/access_line.hpp"
#include "log/logger.hpp"
#include "text/ascii.hpp"

namespace latchkey::http {

namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using boost::system::error_code;

namespace {

constexpr auto kTuple = net::as_tuple(net::use_awaitable);
// Unread request bodies up to this size are read and dropped so the connection
// can serve its next request; a longer one closes the connection instead.
constexpr std::uint64_t kDrainLimit = 1024 * 1024;
// Answer bodies shorter than this are copied behind the head, to go out in one buffer.
constexpr std::size_t kOneBufferBody = 4096;

// The IMF-fixdate of the current second, formatted once a second per thread.
std::string_view httpDate() {
  thread_local std::time_t cachedSecond = -1;
  thread_local std::array<char, 32> text;
  thread_local std::size_t length = 0;
  std::time_t now = std::time(nullptr);
  if (now != cachedSecond) {
    std::tm tm;
    gmtime_r(&now, &tm);
    length = std::strftime(text.data(), text.size(), "%a, %d %b %Y %H:%M:%S GMT", &tm);
    cachedSecond = now;
  }
  return std::string_view(text.data(), length);
}

void appendNumber(std::string& out, std::uint64_t n) {
  char buf[24];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, n);
  out.append(buf, end);
}

// Turns a handler's failure into its answer: a StatusError's status and
// message, any other failure 500 "Internal Server Error", whose own text is
// never sent. A success, or an answer already started, is left as it is.
void answerFailure(RequestContext& ctx, const Outcome& outcome) {
  if (!outcome.failed()) return;
  if (const StatusError* s = outcome.status())
    ctx.answerError(s->status, s->message);
  else
    ctx.answerError(500, reasonPhrase(500));
}

}  // namespace

// --- accept

Connection::Connection(Socket socket, const Router& router, LoopConnections& live,
                       RequestServers& servers)
    : socket_(std::move(socket)),
      buffer_(kReadBufferLimit),
      router_(router),
      live_(live),
      servers_(servers) {
  live_.n.fetch_add(1, std::memory_order_relaxed);
}

void Connection::start(std::unique_ptr<Connection> self) {
  Connection& c = *self;
  c.next_ = c.live_.first;
  if (c.next_) c.next_->prev_ = &c;
  c.live_.first = &c;
  // Accepted as the loop began to drain: what the client has sent is served,
  // and the connection closes.
  if (loopDraining)
    c.servers_.take(std::move(self));
  else
    awaitRequest(std::move(self));
}

void Connection::closeIdle(LoopConnections& live) {
  error_code ignored;
  // A cancelled wait completes later, from the loop: the list stays as it is here.
  for (Connection* c = live.first; c; c = c->next_)
    if (!c->state_) c->socket_.cancel(ignored);
}

// --- wait

// Drops the empty lines before a request line (RFC 7230 section 3.5: a client
// may send CRLF after a body), counting them against the header limit.
bool Connection::requestStarted() {
  const char* data = static_cast<const char*>(buffer_.data().data());
  const std::size_t size = buffer_.size();
  std::size_t i = 0;
  while (i + 1 < size && data[i] == '\r' && data[i + 1] == '\n') i += 2;
  // A lone CR at the end may begin another empty line: what follows decides.
  const bool started = i < size && !(i + 1 == size && data[i] == '\r');
  buffer_.consume(i);
  headBytes_ += i;
  // No request line fits in what the empty lines left of the header limit:
  // serving answers that too.
  return started || headBytes_ >= kHeaderLimit;
}

void Connection::awaitRequest(std::unique_ptr<Connection> self) {
  Connection& c = *self;
  // The handler owns the connection while it waits; if the loop ends first,
  // destroying the handler closes the connection.
  c.socket_.asyncWaitReadable([self = std::move(self)](error_code ec) mutable {
    // A drain ends the wait (see closeIdle): a request that arrived with it
    // is still answered.
    if (!ec || loopDraining) self->servers_.take(std::move(self));
  });
}

// --- serve

net::awaitable<void> Connection::serve(std::unique_ptr<Connection> self, RequestState& state) {
  Connection& c = *self;
  c.lend(state);
  c.turnSteps_ = 0;
  try {
    // The socket is readable (or may be): what has arrived is read into the
    // state's buffer, behind any bytes the connection kept, and each request
    // in it is served, until the socket is found drained and no request has
    // started. The connection then gives the state back and waits for the
    // next one without a coroutine. Each read and each request is a step of
    // the connection's turn.
    for (;;) {
      if (c.turnSpent()) co_await c.nextTurn();
      if (c.readArrived()) break;
      while (c.requestStarted()) {
        if (c.turnSpent()) co_await c.nextTurn();
        // With metrics on, the request is also timed and counted; off, these
        // tests of a null pointer are all that metrics add.
        LoopCounters* counters = loopCounters;
        Logger* access = accessLog;
        const auto start = counters || access ? std::chrono::steady_clock::now()
                                              : std::chrono::steady_clock::time_point{};
        const bool more = co_await c.serveRequest();
        if (counters) [[unlikely]]
          c.count(*counters, start);
        if (access) [[unlikely]]
          c.logAccess(*access, start);
        state.endRequest();
        if (!more) {
          c.giveBack(state);
          co_return;
        }
        c.headBytes_ = 0;
      }
      if (c.drained_) {
        c.giveBack(state);
        // Draining, a connection with no request begun closes.
        if (!loopDraining) awaitRequest(std::move(self));
        co_return;
      }
    }
  } catch (const std::exception&) {
    // Whatever went wrong ends this connection only, and the request it broke
    // off, which the loop above did not reach the end of.
    state.endRequest();
  }
  c.giveBack(state);
}

error_code Connection::readArrived() {
  error_code ec;
  const std::size_t room = readSize();
  const std::size_t n = socket_.read_some(buffer_.prepare(room), ec);
  buffer_.commit(n);
  // A read that finds nothing shows the socket drained, and so does one that
  // gets fewer bytes than it had room for, unless the client's FIN may have
  // come with them: that is not reported again, and only the next read finds
  // it. (A kept connection's request then takes one read, not two.)
  drained_ = ec == net::error::would_block || (!ec && n < room && !socket_.mayHoldEof());
  return ec == net::error::would_block ? error_code{} : ec;
}

net::awaitable<error_code> Connection::readMore() {
  if (turnSpent()) co_await nextTurn();
  // What has arrived is taken first: the socket is not known to be drained.
  const std::size_t before = buffer_.size();
  if (const error_code ec = readArrived()) co_return ec;
  if (buffer_.size() > before) co_return error_code{};
  // Drained: the reactor reports what arrives next.
  auto [ec, n] = co_await socket_.async_read_some(buffer_.prepare(readSize()), kTuple);
  buffer_.commit(n);
  drained_ = false;
  co_return ec;
}

net::awaitable<void> Connection::nextTurn() {
  turnSteps_ = 1;
  co_await net::post(socket_.get_executor(), net::use_awaitable);
}

void Connection::lend(RequestState& state) {
  state_ = &state;
  state.serving = this;
  // The connection reads into the state's buffer unless it kept bytes of its own.
  if (buffer_.size() == 0) swap(buffer_, state.readBuffer);
}

void Connection::giveBack(RequestState& state) {
  state_ = nullptr;
  state.serving = nullptr;
  // Bytes of a next request stay with the connection, in the buffer they are in.
  if (buffer_.size() > 0) return;
  if (state.readBuffer.capacity() == 0)
    swap(buffer_, state.readBuffer);
  else
    buffer_.shrink_to_fit();
  // A buffer grown by one large request is given back.
  if (state.readBuffer.capacity() > kKeepCapacity) state.readBuffer.shrink_to_fit();
}

void Connection::count(LoopCounters& counters, std::chrono::steady_clock::time_point start) const {
  if (answered_.route != kRefused)
    counters.request(answered_.route, answered_.status, std::chrono::steady_clock::now() - start);
  else if (answered_.status != 0)
    counters.refusals[statusSlot(answered_.status)].add();
}

void Connection::logAccess(Logger& log, std::chrono::steady_clock::time_point start) {
  const std::string_view outcome = requestOutcome;
  requestOutcome = {};
  // A client that left before anything was answered gets no line.
  if (answered_.status == 0) return;
  if (peer_.empty()) {
    error_code ec;
    const auto peer = socket_.remote_endpoint(ec);
    peer_ = ec ? std::string("unknown") : peer.address().to_string();
    peerPort_ = ec ? 0 : peer.port();
  }
  const auto elapsed = std::chrono::steady_clock::now() - start;
  const std::vector<std::string>& paths = router_.paths();
  const std::size_t route = answered_.route;
  AccessEntry entry;
  entry.when = std::chrono::system_clock::now();
  entry.peerAddress = peer_;
  entry.peerPort = peerPort_;
  entry.method = answered_.method;
  entry.route = route < kNoRoute && route < paths.size() ? std::string_view(paths[route]) : "";
  entry.status = answered_.status;
  entry.outcome = outcome;
  entry.micros = static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::microseconds>(elapsed).count());
  entry.bytesSent = answered_.bytes;
  writeAccessLine(log, entry, socket_.get_executor().context());
}

net::awaitable<bool> Connection::serveRequest() {
  answered_ = {};
  HeadParser& headParser = state_->parser.emplace(state_->headStore);
  headParser.header_limit(kHeaderLimit);
  headParser.body_limit(boost::none);
  expectContinue_ = false;
  bodyFailed_ = false;
  readWhole_ = false;

  // A head that is all in the buffer, as nearly every one is, is read without
  // a coroutine of its own. Empty lines before it may have left it no room.
  error_code headEc;
  const HeadVerdict verdict = headRoom() == 0 ? judgeHead(bhttp::error::header_limit, headParser)
                              : parseBuffered([this] { return parser().is_header_done(); }, headEc)
                                  ? judgeHead(headEc, headParser)
                                  : co_await readHead();
  if (verdict != HeadVerdict::sound) {
    if (verdict != HeadVerdict::gone) co_await refuse(refusalStatus(verdict));
    co_return false;
  }

  const RequestHead head = headOf(headParser);
  if (accessLog) answered_.method = standardMethod(head.method);
  // The client waits for "100 Continue" before it sends the body; awaitBody()
  // sends it when a handler first finds no body to read.
  expectContinue_ = headParser.version() >= 11 && !headParser.is_done() &&
                    beast::iequals(headParser.expect(), "100-continue");

  RequestContext& ctx = state_->context.begin(head);
  // The server itself is asked about, not a resource: it answers alone.
  if (ctx.method() == "OPTIONS" && headParser.target() == "*") {
    answered_.route = kNoRoute;
    ctx.statusOnly(200);
  } else {
    Outcome outcome;
    try {
      outcome = co_await router_.match(ctx.method(), ctx.path(), answered_.route)(ctx);
    } catch (const std::exception& e) {
      // A handler must not take the connection down with it.
      outcome = InternalError{e.what()};
    }
    answerFailure(ctx, outcome);
  }
  // The answer is rendered: what the request made (a verified token's claims,
  // form fields) goes back now, not after a drain or a write that a slow
  // client can stretch out. The head's views and the answer stay.
  ctx.end();
  AfterAnswer after = afterAnswer();
  if (after == AfterAnswer::drainFirst)
    after = co_await drainBody() ? AfterAnswer::keep : AfterAnswer::close;
  // Draining, every answer is the connection's last.
  const bool keepAlive = after == AfterAnswer::keep && !loopDraining;
  readWhole_ = parser().is_done();
  const Answer answer{ctx.status(), ctx.contentType(), ctx.responseBody(), head.isHead};
  answered_.status = answer.status;
  if (!co_await writeAnswer(answer, keepAlive)) co_return false;
  co_return keepAlive;
}

net::awaitable<HeadVerdict> Connection::readHead() {
  co_return judgeHead(co_await parse([this] { return parser().is_header_done(); }), parser());
}

Connection::AfterAnswer Connection::afterAnswer() const {
  if (!parser().keep_alive() || bodyFailed_) return AfterAnswer::close;
  if (parser().is_done()) return AfterAnswer::keep;
  // A client still waiting for "100 Continue" may or may not send its body, and
  // a long body is not worth reading: only closing keeps the connection in step
  // then. A short one is read and dropped first, so the answer can say
  // truthfully whether the connection stays open.
  const auto remaining = parser().content_length_remaining();
  if (expectContinue_ || (remaining && *remaining > kDrainLimit)) return AfterAnswer::close;
  return AfterAnswer::drainFirst;
}

BodyChunk Connection::readBody(char* data, std::size_t size) {
  if (bodyFailed_) return {{}, BodyState::failed};
  if (parser().is_done()) return {{}, BodyState::end};
  // "100 Continue" is to be sent first: awaitBody() does.
  if (expectContinue_) return {{}, BodyState::wait};
  parser().bodyInto(data, size);
  error_code ec;
  const bool ended =
      parseBuffered([&] { return parser().bodyRoom() < size || parser().is_done(); }, ec);
  const std::size_t got = size - parser().bodyRoom();
  parser().bodyInto(nullptr, 0);
  if (ended && ec) {
    bodyFailed_ = true;
    return {{}, BodyState::failed};
  }
  if (got > 0) return {std::string_view(data, got), BodyState::data};
  return {{}, ended ? BodyState::end : BodyState::wait};
}

net::awaitable<void> Connection::awaitBody() {
  if (bodyFailed_ || parser().is_done()) co_return;
  if (expectContinue_) {
    // The handler asks for the body that the client holds back until told to
    // send it: it is told here. What it sent regardless is read first.
    expectContinue_ = false;
    if (!co_await sendContinue()) bodyFailed_ = true;
    co_return;
  }
  const error_code ec = co_await readMore();
  // The body broke off: the client left, or its connection failed.
  if (ec) bodyFailed_ = true;
}

net::awaitable<bool> Connection::drainBody() {
  std::array<char, 8192> scratch;
  std::uint64_t total = 0;
  for (;;) {
    const BodyChunk chunk = readBody(scratch.data(), scratch.size());
    switch (chunk.state) {
      case BodyState::end:
        co_return true;
      case BodyState::failed:
        co_return false;
      case BodyState::wait:
        co_await awaitBody();
        break;
      case BodyState::data:
        total += chunk.bytes.size();
        if (total > kDrainLimit) co_return false;
        break;
    }
  }
}

// Feeds the buffered bytes to the parser, reading more from the socket whenever
// it needs them, until `done()` holds. Parsing happens here rather than inside
// Beast's composed reads so that the whole head, not each of its parts, is held
// to the header limit, and so that a large head's read buffer is given back as
// soon as the head is parsed.
template <class Done>
net::awaitable<error_code> Connection::parse(Done done) {
  for (;;) {
    error_code result;
    if (parseBuffered(done, result)) co_return result;
    const error_code ec = co_await readMore();
    if (ec == net::error::eof) {
      if (!parser().got_some()) co_return bhttp::error::end_of_stream;
      error_code eof;
      parser().put_eof(eof);
      co_return eof ? eof : error_code(bhttp::error::partial_message);
    }
    if (ec) co_return ec;
  }
}

// Feeds the buffered bytes to the parser until `done()` holds: true then, or
// when parsing ended otherwise (`result` says how); false when it needs more
// bytes than the buffer holds.
template <class Done>
bool Connection::parseBuffered(Done done, error_code& result) {
  while (buffer_.size() > 0) {
    const bool inHead = !parser().is_header_done();
    const std::size_t room = inHead ? headRoom() : buffer_.size();
    const net::const_buffer input(buffer_.data().data(), std::min(buffer_.size(), room));
    error_code ec;
    if (inHead) parser().expectHeadOf(input.size());
    const std::size_t used = parser().put(input, ec);
    buffer_.consume(used);
    if (inHead) {
      headBytes_ += used;
      // A head too large for the kept buffer leaves only what followed it:
      // the buffer shrinks to that, so the head's bytes are held once, in
      // its records.
      if (parser().is_header_done() && buffer_.capacity() > kKeepCapacity) buffer_.shrink_to_fit();
    }
    if (ec == bhttp::error::need_buffer) return true;
    if (ec && ec != bhttp::error::need_more) {
      result = ec;
      return true;
    }
    if (done()) return true;
    if (!ec && used > 0) continue;
    // All the head's room was offered and its end is not in it.
    if (inHead && input.size() == room) {
      result = bhttp::error::header_limit;
      return true;
    }
    break;
  }
  if (buffer_.size() >= buffer_.max_size()) {
    result = bhttp::error::buffer_overflow;
    return true;
  }
  return false;
}

// What the head may still take: the header limit less what it has taken.
std::size_t Connection::headRoom() const {
  return kHeaderLimit - std::min<std::size_t>(headBytes_, kHeaderLimit);
}

// A read takes the room the buffer has, at least 512 bytes and at most 64 KiB,
// never past the buffer's limit, so large bodies need few reads and small ones no growth.
std::size_t Connection::readSize() const {
  return std::min(std::max<std::size_t>(512, buffer_.capacity() - buffer_.size()),
                  std::min<std::size_t>(65536, buffer_.max_size() - buffer_.size()));
}

// --- answer

net::awaitable<bool> Connection::writeAnswer(Answer answer, bool keepAlive) {
  Unwritten rest;
  if (!writeAnswerNow(answer, keepAlive, rest)) co_return false;
  if (rest.written == 0 && rest.head.size() == 0) co_return true;
  co_return co_await writeRest(rest.head, rest.body, rest.written);
}

bool Connection::writeAnswerNow(const Answer& answer, bool keepAlive, Unwritten& rest) {
  using namespace std::string_view_literals;
  std::string& out = state_->out;
  out.clear();
  out.append("HTTP/1.1 "sv);
  appendNumber(out, static_cast<std::uint64_t>(answer.status));
  out.push_back(' ');
  out.append(reasonPhrase(answer.status));
  out.append("\r\n"sv);
  if (!answer.contentType.empty())
    out.append("Content-Type: "sv).append(answer.contentType).append("\r\n"sv);
  out.append("Date: "sv).append(httpDate()).append("\r\nContent-Length: "sv);
  appendNumber(out, answer.body.size());
  out.append("\r\n"sv);
  if (!keepAlive)
    out.append("Connection: close\r\n"sv);
  else if (parser().version() < 11)
    out.append("Connection: keep-alive\r\n"sv);
  out.append("\r\n"sv);
  std::string_view body = answer.head ? std::string_view{} : answer.body;
  // Small answers go out in one buffer.
  if (body.size() < kOneBufferBody) {
    out.append(body);
    body = {};
  }
  error_code ec;
  const std::size_t written = writeNow(net::buffer(out), net::buffer(body), ec);
  if (ec) return false;
  answered_.bytes = out.size() + body.size();
  if (written == out.size() + body.size()) return true;
  rest = {net::buffer(out), net::buffer(body), written};
  return true;
}

net::awaitable<void> Connection::refuse(int status) {
  // Once the request line is read, a HEAD request is known and gets the status
  // alone. A refused request's query is not looked into: the body is compact.
  const bool head = parser().isHead();
  std::string& body = state_->responseBody;
  const std::string_view type = writeErrorAnswer(body, reasonPhrase(status), head, false);
  answered_.route = kRefused;
  answered_.status = status;
  co_await writeAnswer({status, type, body, head}, false);
}

net::awaitable<bool> Connection::sendContinue() {
  static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
  error_code ec;
  const std::size_t written = writeNow(net::buffer(kContinue), {}, ec);
  if (ec) co_return false;
  if (written == kContinue.size()) co_return true;
  co_return co_await writeRest(net::buffer(kContinue), {}, written);
}

// The socket is non-blocking: an answer that fits the send buffer, as nearly all
// do, is written at once, without a round through the event loop.
std::size_t Connection::writeNow(net::const_buffer head, net::const_buffer body, error_code& ec) {
  if (!socket_.non_blocking()) return 0;
  const std::array<net::const_buffer, 2> bufs{head, body};
  const std::size_t written = socket_.write_some(bufs, ec);
  if (ec == net::error::would_block) ec.clear();
  return written;
}

// What the send buffer could not take waits until the client reads.
net::awaitable<bool> Connection::writeRest(net::const_buffer head, net::const_buffer body,
                                           std::size_t written) {
  const std::size_t fromHead = std::min(written, head.size());
  const std::array<net::const_buffer, 2> rest{head + fromHead, body + (written - fromHead)};
  auto [ec, n] = co_await net::async_write(socket_, rest, kTuple);
  co_return !ec;
}

// --- close

Connection::~Connection() {
  error_code ignored;
  // Request bytes left unread (a refused request, a body too long to drain,
  // or what a client sent after asking for the close) make the close reset
  // the connection: the answer's end is sent first, so a client that is still
  // sending reads its answer all the same.
  if (!readWhole_ || buffer_.size() > 0) socket_.shutdown(Socket::shutdown_send, ignored);
  socket_.close(ignored);
  // Listed: started, so first in the list or behind another.
  if (prev_ || live_.first == this) {
    (prev_ ? prev_->next_ : live_.first) = next_;
    if (next_) next_->prev_ = prev_;
  }
  live_.n.fetch_sub(1, std::memory_order_relaxed);
  if (LoopCounters* counters = loopCounters) counters->closed.add();
}

}  // namespace latchkey::http
