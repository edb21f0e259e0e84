#include "http/connection.hpp"

#include <malloc.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <cstdint>
#include <ctime>
#include <exception>
#include <tuple>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/beast/http/error.hpp>

#include "http/ascii.hpp"
#include "http/errors.hpp"
#include "http/render.hpp"

namespace latchkey::http {

namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using boost::system::error_code;

namespace {

constexpr auto kTuple = net::as_tuple(net::use_awaitable);
// Unread request bodies up to this size are read and dropped so the connection
// can serve its next request; a longer one closes the connection instead.
constexpr std::uint64_t kDrainLimit = 1024 * 1024;
// The read buffer holds a whole header block plus some of what follows it.
constexpr std::size_t kReadBufferLimit = kHeaderLimit + 64 * 1024;
// What a connection waiting for a request reads into.
constexpr std::size_t kFirstRead = 512;
// Buffers an idle connection or a pooled request state keeps at most: a
// typical request's head and answer fit. Larger ones are given back.
constexpr std::size_t kKeepCapacity = 4 * 1024;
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

// Checks the message framing that the parser lets through but that would let a
// request be read differently by another hop (request smuggling): a
// Transfer-Encoding whose last coding is not chunked, Transfer-Encoding together
// with Content-Length, Transfer-Encoding in HTTP/1.0, and a Content-Length that
// is repeated or not a plain decimal number. Codings before chunked are
// understood as framing but not implemented.
HeadVerdict checkFraming(const HeadParser& parser) {
  if (parser.contentLengthNotDecimal() || parser.contentLengths() > 1)
    return HeadVerdict::malformed;
  const std::size_t encodings = parser.transferEncodings();
  if (encodings == 0) return HeadVerdict::sound;
  if (parser.contentLengths() > 0 || parser.version() < 11 || encodings > 1)
    return HeadVerdict::malformed;
  // The only coding understood is chunked, once and last.
  std::string_view te = parser.transferEncoding();
  std::size_t comma = te.rfind(',');
  std::string_view last = trimBlanks(comma == std::string_view::npos ? te : te.substr(comma + 1));
  if (!beast::iequals(last, "chunked")) return HeadVerdict::malformed;
  if (comma != std::string_view::npos) return HeadVerdict::notImplemented;
  if (!parser.chunked()) return HeadVerdict::malformed;
  return HeadVerdict::sound;
}

// A host name's characters (RFC 3986 section 3.2.2): unreserved and
// sub-delims; a reg-name may also hold percent escapes, an IP literal colons.
bool isHostChar(char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  return std::string_view("-._~!$&'()*+,;=").find(c) != std::string_view::npos;
}

// Whether a Host value is uri-host [":" port]: a registered name or IPv4
// address, or an IP literal in brackets, then an optional port of digits. An
// empty value is allowed (a target without an authority).
bool validHost(std::string_view v) {
  std::size_t i = 0;
  if (!v.empty() && v.front() == '[') {
    const std::size_t close = v.find(']');
    if (close == std::string_view::npos || close == 1) return false;
    for (char c : v.substr(1, close - 1))
      if (!isHostChar(c) && c != ':') return false;
    i = close + 1;
  } else {
    while (i < v.size() && v[i] != ':') {
      if (v[i] == '%') {
        if (i + 2 >= v.size() || hexValue(v[i + 1]) < 0 || hexValue(v[i + 2]) < 0) return false;
        i += 3;
      } else if (isHostChar(v[i])) {
        ++i;
      } else {
        return false;
      }
    }
  }
  if (i == v.size()) return true;
  if (v[i] != ':') return false;
  for (char c : v.substr(i + 1))
    if (c < '0' || c > '9') return false;
  return true;
}

// An HTTP/1.1 request names its host exactly once, an HTTP/1.0 one at most
// once, and the name must be a valid host (RFC 7230 section 5.4).
bool checkHost(const HeadParser& parser) {
  const std::size_t hosts = parser.hosts();
  if (hosts > 1 || (hosts == 0 && parser.version() >= 11)) return false;
  return hosts == 0 || validHost(parser.host());
}

// The status a refused head is answered with: the one place that decides it.
int refusalStatus(HeadVerdict verdict) {
  switch (verdict) {
    case HeadVerdict::tooLarge:
      return 431;
    case HeadVerdict::notImplemented:
      return 501;
    default:
      return 400;
  }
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

// The request target as path and query; absolute-form targets give their path.
void splitTarget(std::string_view target, std::string_view& path, std::string_view& query) {
  if (!target.empty() && target.front() != '/') {
    std::size_t scheme = target.find("://");
    if (scheme != std::string_view::npos) {
      std::size_t slash = target.find_first_of("/?", scheme + 3);
      target = slash == std::string_view::npos ? std::string_view("/") : target.substr(slash);
      if (!target.empty() && target.front() == '?') {
        path = "/";
        query = target.substr(1);
        return;
      }
    }
  }
  std::size_t q = target.find('?');
  path = target.substr(0, q);
  query = q == std::string_view::npos ? std::string_view{} : target.substr(q + 1);
}

}  // namespace

Connection::Connection(Socket socket, const Router& router, std::atomic<std::size_t>& live,
                       RequestServers& servers)
    : socket_(std::move(socket)),
      buffer_(kReadBufferLimit),
      router_(router),
      live_(live),
      servers_(servers) {
  live_.fetch_add(1, std::memory_order_relaxed);
}

Connection::~Connection() {
  error_code ignored;
  socket_.shutdown(Socket::shutdown_send, ignored);
  socket_.close(ignored);
  live_.fetch_sub(1, std::memory_order_relaxed);
}

void Connection::start(std::unique_ptr<Connection> self) {
  awaitRequest(std::move(self));
}

void Connection::awaitRequest(std::unique_ptr<Connection> self) {
  Connection& c = *self;
  // A request line has started, or none fits in what the empty lines before
  // it left of the header limit: serve() answers either.
  if (c.skipEmptyLines() || c.headBytes_ >= kHeaderLimit) {
    c.servers_.take(std::move(self));
    return;
  }
  if (c.buffer_.size() == 0) c.giveBackGrownBuffers();
  // The handler owns the connection while the read waits; if the loop ends
  // first, destroying the handler closes the connection.
  c.socket_.async_read_some(c.buffer_.prepare(c.firstReadSize()),
                            [self = std::move(self)](error_code ec, std::size_t n) mutable {
                              self->buffer_.commit(n);
                              if (!ec) awaitRequest(std::move(self));
                            });
}

net::awaitable<void> Connection::serve(std::unique_ptr<Connection> self) {
  Connection& c = *self;
  try {
    for (;;) {
      const bool more = co_await c.serveRequest();
      // An idle connection holds no parser and no request state.
      c.request_.release();
      if (!more) break;
      c.headBytes_ = 0;
      // A request the client sent before this answer is served at once;
      // otherwise the connection waits for one without a coroutine. (So
      // awaitRequest only starts a read here: a serving coroutine is never
      // resumed from inside another.)
      if (!c.skipEmptyLines() && c.headBytes_ < kHeaderLimit) {
        awaitRequest(std::move(self));
        co_return;
      }
    }
  } catch (const std::exception&) {
    // Whatever went wrong ends this connection only.
  }
}

void RequestServers::take(std::unique_ptr<Connection> conn) {
  if (waiting_.empty()) {
    auto executor = conn->socket_.get_executor();
    net::co_spawn(executor, run(*this, std::move(conn)), net::detached);
    return;
  }
  Waiter waiter = std::move(waiting_.back());
  waiting_.pop_back();
  // Resumes the waiting coroutine at once, on this thread: it serves what has
  // arrived and comes back to wait before this returns, unless a request
  // makes it wait for the client.
  std::move(waiter)(std::move(conn));
}

net::awaitable<void> RequestServers::run(RequestServers& self, std::unique_ptr<Connection> first) {
  std::unique_ptr<Connection> conn = std::move(first);
  for (;;) {
    co_await Connection::serve(std::move(conn));
    if (self.waiting_.size() >= kMaxWaiting) co_return;
    conn = co_await self.next();
  }
}

net::awaitable<std::unique_ptr<Connection>> RequestServers::next() {
  return net::async_initiate<const net::use_awaitable_t<>&, void(std::unique_ptr<Connection>)>(
      [this](Waiter waiter) { waiting_.push_back(std::move(waiter)); }, net::use_awaitable);
}

net::awaitable<bool> Connection::serveRequest() {
  RequestState& state = request_.acquire();
  state.parser.emplace(state.headStore);
  HeadParser& headParser = *state.parser;
  headParser.header_limit(kHeaderLimit);
  headParser.body_limit(boost::none);
  expectContinue_ = false;
  bodyFailed_ = false;

  // A head that is all in the buffer, as nearly every one is, is read without
  // a coroutine of its own. Empty lines before it may have left it no room.
  error_code headEc;
  const HeadVerdict verdict = headRoom() == 0 ? verdictOf(bhttp::error::header_limit)
                              : parseBuffered([this] { return parser().is_header_done(); }, headEc)
                                  ? verdictOf(headEc)
                                  : co_await readHead();
  if (verdict != HeadVerdict::sound) {
    if (verdict != HeadVerdict::gone) co_await refuse(refusalStatus(verdict));
    co_return false;
  }

  RequestHead head;
  head.method = headParser.methodText();
  const std::string_view target = headParser.target();
  splitTarget(target, head.path, head.query);
  head.headers = headParser.fields();
  head.bodyDeclaredEmpty = !headParser.chunked() && headParser.content_length().value_or(0) == 0;
  if (auto length = headParser.content_length()) head.contentLength = *length;
  // The client waits for "100 Continue" before it sends the body; readSome()
  // sends it when a handler first asks for the body.
  expectContinue_ = headParser.version() >= 11 && !headParser.is_done() &&
                    beast::iequals(headParser.expect(), "100-continue");

  RequestContext& ctx = takeContext(head);
  // The server itself is asked about, not a resource: it answers alone.
  if (ctx.method() == "OPTIONS" && target == "*") {
    ctx.statusOnly(200);
  } else {
    Outcome outcome;
    try {
      outcome = co_await router_.match(ctx.method(), ctx.path())(ctx);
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
  int keepAlive = bodyFinished();
  if (keepAlive < 0) keepAlive = co_await drainBody();
  const Answer answer{ctx.status(), ctx.contentType(), ctx.responseBody(), head.method == "HEAD"};
  if (!co_await writeAnswer(answer, keepAlive)) co_return false;
  co_return keepAlive;
}

net::awaitable<HeadVerdict> Connection::readHead() {
  co_return verdictOf(co_await parse([this] { return parser().is_header_done(); }));
}

HeadVerdict Connection::verdictOf(error_code ec) const {
  if (ec == bhttp::error::header_limit || ec == bhttp::error::buffer_overflow)
    return HeadVerdict::tooLarge;
  if (ec == bhttp::error::end_of_stream || ec == bhttp::error::partial_message)
    return HeadVerdict::gone;
  // The parser's other errors mean a malformed request; the socket's, a client gone.
  const bool malformed =
      ec.category() == bhttp::make_error_code(bhttp::error::bad_method).category();
  if (ec) return malformed ? HeadVerdict::malformed : HeadVerdict::gone;
  if (const HeadVerdict framing = checkFraming(parser()); framing != HeadVerdict::sound)
    return framing;
  return checkHost(parser()) ? HeadVerdict::sound : HeadVerdict::malformed;
}

int Connection::bodyFinished() const {
  if (!parser().keep_alive() || bodyFailed_) return 0;
  if (parser().is_done()) return 1;
  // A client still waiting for "100 Continue" may or may not send its body, and
  // a long body is not worth reading: only closing keeps the connection in step
  // then. A short one is read and dropped first, so the answer can say
  // truthfully whether the connection stays open.
  const auto remaining = parser().content_length_remaining();
  if (expectContinue_ || (remaining && *remaining > kDrainLimit)) return 0;
  return -1;
}

net::awaitable<bool> Connection::writeAnswer(Answer answer, bool keepAlive) {
  Unwritten rest;
  if (!writeAnswerNow(answer, keepAlive, rest)) co_return false;
  if (rest.written == 0 && rest.head.size() == 0) co_return true;
  co_return co_await writeRest(rest.head, rest.body, rest.written);
}

bool Connection::writeAnswerNow(const Answer& answer, bool keepAlive, Unwritten& rest) {
  using namespace std::string_view_literals;
  std::string& out = request_.acquire().out;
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
  if (written == out.size() + body.size()) return true;
  rest = {net::buffer(out), net::buffer(body), written};
  return true;
}

net::awaitable<void> Connection::refuse(int status) {
  // Once the request line is read, a HEAD request is known and gets the status
  // alone. A refused request's query is not looked into: the body is compact.
  const bool head = parser().method() == bhttp::verb::head;
  std::string& body = request_.acquire().responseBody;
  const std::string_view type = writeErrorAnswer(body, reasonPhrase(status), head, false);
  co_await writeAnswer({status, type, body, head}, false);
}

net::awaitable<std::size_t> Connection::readSome(char* data, std::size_t size, bool& failed) {
  // What has arrived already is taken without waiting.
  bool wait = false;
  const std::size_t arrived = readArrived(data, size, failed, wait);
  if (!wait || arrived > 0) co_return arrived;
  if (expectContinue_) {
    // The handler asks for the body that the client holds back until told to send it.
    expectContinue_ = false;
    const bool sent = co_await sendContinue();
    if (!sent) {
      bodyFailed_ = failed = true;
      co_return 0;
    }
  }
  parser().bodyInto(data, size);
  const error_code ec =
      co_await parse([&] { return parser().bodyRoom() < size || parser().is_done(); });
  const std::size_t got = size - parser().bodyRoom();
  parser().bodyInto(nullptr, 0);
  if (ec) {
    bodyFailed_ = failed = true;
    co_return 0;
  }
  co_return got;
}

std::size_t Connection::readArrived(char* data, std::size_t size, bool& failed, bool& wait) {
  wait = false;
  if (bodyFailed_) {
    failed = true;
    return 0;
  }
  if (parser().is_done() || size == 0) return 0;
  // "100 Continue" is to be sent first: that takes the waiting path.
  if (expectContinue_) {
    wait = true;
    return 0;
  }
  parser().bodyInto(data, size);
  error_code ec;
  const bool ended =
      parseBuffered([&] { return parser().bodyRoom() < size || parser().is_done(); }, ec);
  const std::size_t got = size - parser().bodyRoom();
  parser().bodyInto(nullptr, 0);
  if (ended && ec) {
    bodyFailed_ = failed = true;
    return 0;
  }
  wait = !ended;
  return got;
}

net::awaitable<bool> Connection::sendContinue() {
  static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
  error_code ec;
  const std::size_t written = writeNow(net::buffer(kContinue), {}, ec);
  if (ec) co_return false;
  if (written == kContinue.size()) co_return true;
  co_return co_await writeRest(net::buffer(kContinue), {}, written);
}

net::awaitable<bool> Connection::drainBody() {
  std::array<char, 8192> scratch;
  std::uint64_t total = 0;
  while (!parser().is_done()) {
    bool failed = false;
    std::size_t n = co_await readSome(scratch.data(), scratch.size(), failed);
    if (failed) co_return false;
    total += n;
    if (total > kDrainLimit) co_return false;
  }
  co_return true;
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
    auto [ec, n] = co_await socket_.async_read_some(buffer_.prepare(readSize()), kTuple);
    buffer_.commit(n);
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

// Drops the empty lines before a request line (RFC 7230 section 3.5: a client may
// send CRLF after a body), counting them against the header limit. True when the
// buffer then holds the start of a request line.
bool Connection::skipEmptyLines() {
  const char* data = static_cast<const char*>(buffer_.data().data());
  const std::size_t size = buffer_.size();
  std::size_t i = 0;
  while (i + 1 < size && data[i] == '\r' && data[i + 1] == '\n') i += 2;
  // A lone CR at the end may begin another empty line: what follows decides.
  const bool started = i < size && !(i + 1 == size && data[i] == '\r');
  buffer_.consume(i);
  headBytes_ += i;
  return started;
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

// A connection waiting for a request reads 512 bytes: a typical request whole,
// and little to hold while it waits.
std::size_t Connection::firstReadSize() const {
  return buffer_.size() == 0 ? kFirstRead : readSize();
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

// A read buffer grown past kKeepCapacity by one large request is given back before
// an idle wait, so that a waiting connection stays small.
void Connection::giveBackGrownBuffers() {
  if (buffer_.capacity() > kKeepCapacity) buffer_.shrink_to_fit();
}

namespace {

// Request states not in use on this thread, at most as many as steady
// traffic serves at once: a request that arrives whole is served without
// waiting and gives its state straight back, so only requests waiting for a
// slow client hold one at the same time. States beyond these are freed. An
// idle connection holds none.
constexpr std::size_t kPooledStates = 32;
thread_local std::vector<std::unique_ptr<RequestState>> freeStates;
// States this thread has handed out and not yet had back, the most it had
// out at once since its last trim, and whether that trim came as a burst of
// requests was ending.
thread_local std::size_t statesInUse = 0;
thread_local std::size_t statesPeak = 0;
thread_local bool burstTrimmed = false;

void giveBack(std::string& s) {
  if (s.capacity() > kKeepCapacity) std::string().swap(s);
}

// When more requests were served at once than twice what the pool keeps (many
// slow clients, each holding buffers) and they have ended, the memory they
// took lies free between what is still in use, where the allocator keeps it:
// malloc_trim gives its pages back to the system. (After 5,000 slow clients
// with 900 KiB heads each had gone from 4 loops, 270-350 MB stayed resident
// without it, 13 MB with it.) A thread trims once most of such a burst has
// ended, and again when the last of it has. Steady traffic stays within the
// pool and never trims; a trim walks all of the allocator's free memory,
// which took up to 80 ms there.
void trimAfterBurst() {
  const bool ending = statesPeak > 2 * kPooledStates && statesInUse <= kPooledStates;
  const bool ended = burstTrimmed && statesInUse == 0;
  if (!ending && !ended) return;
  burstTrimmed = ending;
  statesPeak = statesInUse;
  ::malloc_trim(0);
}

}  // namespace

RequestState& PooledRequest::acquire() {
  if (!state_) {
    if (freeStates.empty()) {
      state_ = std::make_unique<RequestState>();
    } else {
      state_ = std::move(freeStates.back());
      freeStates.pop_back();
    }
    statesPeak = std::max(statesPeak, ++statesInUse);
  }
  return *state_;
}

void PooledRequest::release() {
  if (!state_) return;
  state_->parser.reset();
  if (state_->context) {
    state_->context->end();
    state_->context->giveBackGrownBuffers(kKeepCapacity);
  }
  // Buffers grown by one large request or answer are given back, so that
  // the pool stays small.
  giveBack(state_->headStore);
  giveBack(state_->responseBody);
  giveBack(state_->out);
  if (freeStates.size() < kPooledStates) {
    // The pool reserves its room once, so returning allocates nothing.
    if (freeStates.capacity() == 0) freeStates.reserve(kPooledStates);
    freeStates.push_back(std::move(state_));
  }
  state_.reset();
  --statesInUse;
  trimAfterBurst();
}

RequestContext& Connection::takeContext(const RequestHead& head) {
  RequestState& state = request_.acquire();
  if (!state.context) state.context.emplace(*this, state.responseBody);
  return state.context->begin(head, *this, state.responseBody);
}

}  // namespace latchkey::http
