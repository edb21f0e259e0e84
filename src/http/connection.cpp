// A connection's parts in the order of its life: accept, wait for a request,
// serve the requests that have arrived (head, body, answer), close.
#include "http/connection.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <chrono>
#include <cstdint>
#include <cstring>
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

// The answer's "Date: <IMF-fixdate>\r\nContent-Length: " for the second
// `now`, formatted once a second per thread.
std::string_view dateAndLengthFields(std::time_t now) {
  thread_local std::time_t cachedSecond = -1;
  thread_local std::array<char, 64> text;
  thread_local std::size_t length = 0;
  if (now != cachedSecond) {
    std::tm tm;
    gmtime_r(&now, &tm);
    static constexpr std::string_view kDate = "Date: ", kLength = "\r\nContent-Length: ";
    std::memcpy(text.data(), kDate.data(), kDate.size());
    const std::size_t date = std::strftime(text.data() + kDate.size(), text.size() - kDate.size(),
                                           "%a, %d %b %Y %H:%M:%S GMT", &tm);
    std::memcpy(text.data() + kDate.size() + date, kLength.data(), kLength.size());
    length = kDate.size() + date + kLength.size();
    cachedSecond = now;
  }
  return std::string_view(text.data(), length);
}

// Writes an answer's head into room reserved at the end of a string: each
// piece is a copy, with no check of the string's capacity per piece.
class HeadText {
 public:
  // Room for `most` bytes: no more are written.
  HeadText(std::string& out, std::size_t most) : out_(out) {
    const std::size_t at = out.size();
    out.resize(at + most);
    p_ = out.data() + at;
  }
  HeadText(const HeadText&) = delete;
  HeadText& operator=(const HeadText&) = delete;
  // The string ends where the head does.
  ~HeadText() { out_.resize(static_cast<std::size_t>(p_ - out_.data())); }

  // std::copy, not memcpy: an empty piece may have no data pointer at all.
  HeadText& text(std::string_view s) {
    p_ = std::copy(s.begin(), s.end(), p_);
    return *this;
  }
  HeadText& number(std::uint64_t n) {
    p_ = std::to_chars(p_, p_ + kNumberDigits, n).ptr;
    return *this;
  }

  // The most digits number() writes.
  static constexpr std::size_t kNumberDigits = 20;

 private:
  std::string& out_;
  char* p_;
};

// The start of an answer's head, from its status line to the name of its
// Content-Length, for one status and Content-Type in the current second:
// the same for every answer of steady traffic, so it is put together once
// (per thread, when the second, the status or the type changes) and copied.
// Put together anew, it costs what writing its pieces into the answer did.
std::string_view headStart(int status, std::string_view contentType) {
  struct Cached {
    std::time_t second = -1;
    int status = 0;
    std::string type;
    std::string text;
  };
  thread_local Cached cached;
  const std::time_t now = std::time(nullptr);
  if (now == cached.second && status == cached.status && contentType == cached.type)
    return cached.text;
  using namespace std::string_view_literals;
  const std::string_view reason = reasonPhrase(status);
  const std::string_view dateAndLength = dateAndLengthFields(now);
  cached.text.clear();
  {
    HeadText head(cached.text, 32 + HeadText::kNumberDigits + reason.size() + contentType.size() +
                                   dateAndLength.size());
    head.text("HTTP/1.1 "sv).number(static_cast<std::uint64_t>(status)).text(" "sv);
    head.text(reason).text("\r\n"sv);
    if (!contentType.empty()) head.text("Content-Type: "sv).text(contentType).text("\r\n"sv);
    head.text(dateAndLength);
  }
  cached.second = now;
  cached.status = status;
  cached.type.assign(contentType);
  return cached.text;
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

net::awaitable<void> Connection::serve(std::unique_ptr<Connection> first, RequestState& state) {
  RequestServers& servers = first->servers_;
  std::unique_ptr<Connection> self = std::move(first);
  // One connection's turn after another, and each request of a turn, in this
  // one coroutine: a frame per turn or per request costs some 300
  // instructions each. What a request does without waiting is in plain
  // functions (startRequest, beginAnswer, answer); only its waits are here.
  for (;;) {
    servers.turnBegins();
    Connection& c = *self;
    c.lend(state);
    c.turnSteps_ = 0;
    // Whether the connection waits for its next request when the turn ends.
    bool waits = false;
    try {
      // What has arrived is read into the state's buffer, behind any bytes
      // the connection kept, and each request in it is served, until the
      // socket is found drained and no request has started (see turnSpent).
      bool more = true;
      while (more) {
        if (c.turnSpent()) co_await c.nextTurn();
        if (c.readArrived()) break;
        while (more && c.requestStarted()) {
          if (c.turnSpent()) co_await c.nextTurn();
          const auto start = c.requestBegins();
          std::optional<HeadVerdict> verdict = c.startRequest();
          if (!verdict) verdict = co_await c.readHead();
          if (*verdict != HeadVerdict::sound) {
            if (*verdict != HeadVerdict::gone) co_await c.refuse(refusalStatus(*verdict));
            more = false;
          } else if (RequestContext& ctx = c.beginAnswer(); !c.answeredByServer(ctx)) {
            Outcome outcome;
            try {
              outcome = co_await c.router_.match(ctx.method(), ctx.path(), c.answered_.route)(ctx);
            } catch (const std::exception& e) {
              // A handler must not take the connection down with it.
              outcome = InternalError{e.what()};
            }
            answerFailure(ctx, outcome);
          }
          if (more) {
            AfterAnswer after = c.answerReady();
            if (after == AfterAnswer::drainFirst)
              after = co_await c.drainBody() ? AfterAnswer::keep : AfterAnswer::close;
            Unwritten rest;
            more = c.answer(after, rest);
            if (rest.waits() && !co_await c.writeRest(rest.head, rest.body, rest.written))
              more = false;
          }
          c.requestEnds(start);
        }
        // Draining, a connection with no request begun closes.
        if (more && c.drained_) {
          waits = !loopDraining;
          break;
        }
      }
    } catch (const std::exception&) {
      // Whatever went wrong ends this connection only, and the request it broke
      // off, which the loop above did not reach the end of.
      state.endRequest();
    }
    c.giveBack(state);
    if (waits) awaitRequest(std::move(self));
    self.reset();
    if (!servers.turnEnded()) co_return;
    self = co_await servers.next();
  }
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

std::chrono::steady_clock::time_point Connection::requestBegins() const {
  // With metrics or the access log on, the request is also timed; off, these
  // tests of a null pointer are all that they add.
  return loopCounters || accessLog ? std::chrono::steady_clock::now()
                                   : std::chrono::steady_clock::time_point{};
}

void Connection::requestEnds(std::chrono::steady_clock::time_point start) {
  if (LoopCounters* counters = loopCounters) [[unlikely]]
    count(*counters, start);
  if (Logger* access = accessLog) [[unlikely]]
    logAccess(*access, start);
  state_->endRequest();
  headBytes_ = 0;
}

std::optional<HeadVerdict> Connection::startRequest() {
  answered_ = {};
  HeadParser& headParser = state_->parser.emplace(state_->headStore);
  headParser.header_limit(kHeaderLimit);
  headParser.body_limit(boost::none);
  expectContinue_ = false;
  bodyFailed_ = false;
  readWhole_ = false;
  // A head that is all in the buffer, as nearly every one is, is read without
  // a coroutine of its own. Empty lines before it may have left it no room.
  if (headRoom() == 0) return judgeHead(bhttp::error::header_limit, headParser);
  error_code headEc;
  if (parseBuffered([this] { return parser().is_header_done(); }, headEc))
    return judgeHead(headEc, headParser);
  return std::nullopt;
}

RequestContext& Connection::beginAnswer() {
  const HeadParser& headParser = parser();
  const RequestHead head = headOf(headParser);
  if (accessLog) answered_.method = standardMethod(head.method);
  // The client waits for "100 Continue" before it sends the body; awaitBody()
  // sends it when a handler first finds no body to read.
  expectContinue_ = headParser.version() >= 11 && !headParser.is_done() &&
                    beast::iequals(headParser.expect(), "100-continue");
  return state_->context.begin(head);
}

bool Connection::answeredByServer(RequestContext& ctx) {
  // The server itself is asked about, not a resource: it answers alone.
  if (ctx.method() != "OPTIONS" || parser().target() != "*") return false;
  answered_.route = kNoRoute;
  ctx.statusOnly(200);
  return true;
}

Connection::AfterAnswer Connection::answerReady() {
  // The answer is rendered: what the request made (a verified token's claims,
  // form fields) goes back now, not after a drain or a write that a slow
  // client can stretch out. The head's views and the answer stay.
  state_->context.end();
  return afterAnswer();
}

bool Connection::answer(AfterAnswer after, Unwritten& rest) {
  const RequestContext& ctx = state_->context;
  // Draining, every answer is the connection's last.
  const bool keepAlive = after == AfterAnswer::keep && !loopDraining;
  readWhole_ = parser().is_done();
  const Answer answer{ctx.status(), ctx.contentType(), ctx.responseBody(), parser().isHead()};
  answered_.status = answer.status;
  // Nearly every answer fits the send buffer: written here; only what the
  // socket did not take is awaited.
  return writeAnswerNow(answer, keepAlive, rest) && keepAlive;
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
  if (!rest.waits()) co_return true;
  co_return co_await writeRest(rest.head, rest.body, rest.written);
}

bool Connection::writeAnswerNow(const Answer& answer, bool keepAlive, Unwritten& rest) {
  static constexpr std::string_view kEnd = "\r\n", kClose = "Connection: close\r\n",
                                    kKeepAlive = "Connection: keep-alive\r\n";
  const std::string_view start = headStart(answer.status, answer.contentType);
  const std::string_view connection = !keepAlive                ? kClose
                                      : parser().version() < 11 ? kKeepAlive
                                                                : std::string_view{};
  std::string& out = state_->out;
  out.clear();
  {
    HeadText head(out,
                  start.size() + HeadText::kNumberDigits + connection.size() + 2 * kEnd.size());
    head.text(start).number(answer.body.size()).text(kEnd).text(connection).text(kEnd);
  }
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
