#include "http/server.hpp"

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cctype>
#include <charconv>
#include <chrono>
#include <ctime>
#include <deque>
#include <exception>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>

namespace latchkey::http {

namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using tcp = net::ip::tcp;
constexpr auto kTuple = net::as_tuple(net::use_awaitable);
using RequestParser = bhttp::request_parser<bhttp::buffer_body>;
// Sockets bound to one thread's io_context, without executor type erasure.
using Socket = net::basic_stream_socket<tcp, net::io_context::executor_type>;
using Acceptor = net::basic_socket_acceptor<tcp, net::io_context::executor_type>;

unsigned usableCores() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) != 0) return 1;
  return std::max(1, CPU_COUNT(&set));
}

namespace {

// Unread request bodies up to this size are read and dropped so the connection
// can serve its next request; a longer one closes the connection instead.
constexpr std::uint64_t kDrainLimit = 1024 * 1024;
// The read buffer holds a whole header block plus some of what follows it.
constexpr std::size_t kReadBufferLimit = kHeaderLimit + 64 * 1024;
// What an idle connection reads into: enough for a typical request whole.
constexpr std::size_t kFirstRead = 512;
// Buffers an idle connection keeps at most; larger ones are given back.
constexpr std::size_t kKeepCapacity = 16 * 1024;

std::string lowerCase(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

std::string_view trimBlanks(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

std::string_view view(beast::string_view s) {
  return std::string_view(s.data(), s.size());
}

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

// Accept failures that pass: out of descriptors or memory, an aborted handshake.
bool isTemporary(const boost::system::error_code& ec) {
  if (ec.category() != boost::system::system_category()) return false;
  switch (ec.value()) {
    case EMFILE:
    case ENFILE:
    case ENOBUFS:
    case ENOMEM:
    case ECONNABORTED:
    case ECONNRESET:
    case EINTR:
    case EAGAIN:
    case ETIMEDOUT:
    case EPROTO:
    case EPERM:
      return true;
    default:
      return false;
  }
}

std::string formatDelay(std::chrono::milliseconds d) {
  if (d >= std::chrono::seconds(1)) return std::to_string(d.count() / 1000) + "s";
  return std::to_string(d.count()) + "ms";
}

std::string endpointText(const tcp::endpoint& ep) {
  std::string host = ep.address().to_string();
  if (ep.address().is_v6()) host = "[" + host + "]";
  return host + ":" + std::to_string(ep.port());
}

// Checks the message framing that the parser lets through but that would let a
// request be read differently by another hop (request smuggling): a
// Transfer-Encoding whose last coding is not chunked, Transfer-Encoding together
// with Content-Length, Transfer-Encoding in HTTP/1.0, and a Content-Length that
// is repeated or not a plain decimal number. Returns 0 when the framing is
// sound, else the status to refuse the request with.
int checkFraming(const RequestParser& parser) {
  const auto& req = parser.get();
  std::size_t lengths = 0;
  for (auto it = req.find(bhttp::field::content_length);
       it != req.end() && it->name() == bhttp::field::content_length; ++it) {
    ++lengths;
    std::string_view v = view(it->value());
    if (v.empty() || !std::all_of(v.begin(), v.end(), [](char c) { return c >= '0' && c <= '9'; }))
      return 400;
  }
  if (lengths > 1) return 400;

  std::size_t encodings = req.count(bhttp::field::transfer_encoding);
  if (encodings == 0) return 0;
  if (lengths > 0 || req.version() < 11 || encodings > 1) return 400;
  // The only coding understood is chunked, once and last.
  std::string_view te = view(req[bhttp::field::transfer_encoding]);
  std::size_t comma = te.rfind(',');
  std::string_view last = trimBlanks(comma == std::string_view::npos ? te : te.substr(comma + 1));
  if (!beast::iequals(last, "chunked")) return 400;
  if (comma != std::string_view::npos) return 501;
  if (!parser.chunked()) return 400;
  return 0;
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

class Connection final : public BodySource {
 public:
  Connection(Socket socket, const Router& router, Logger& log)
      : socket_(std::move(socket)), buffer_(kReadBufferLimit), router_(router), log_(log) {}

  // Serves the connection's requests until it ends, then closes it.
  net::awaitable<void> run();
  // Reads and answers one request; false when the connection is to be closed.
  net::awaitable<bool> serveRequest();

  net::awaitable<std::size_t> readSome(char* data, std::size_t size, bool& failed) override;

 private:
  net::awaitable<bool> writeAnswer(RequestContext& ctx, bool keepAlive, bool head);
  net::awaitable<void> refuse(int status);
  net::awaitable<bool> drainBody();
  template <class Done>
  net::awaitable<boost::system::error_code> parse(Done done);

  Socket socket_;
  beast::flat_buffer buffer_;
  // The parser of the request being served; it lives in serveRequest().
  RequestParser* parser_ = nullptr;
  bool expectContinue_ = false;
  bool bodyFailed_ = false;
  // Reused from one answer to the next, so steady traffic allocates none.
  std::string responseBody_;
  std::string out_;
  const Router& router_;
  Logger& log_;
};

net::awaitable<std::size_t> Connection::readSome(char* data, std::size_t size, bool& failed) {
  if (bodyFailed_) {
    failed = true;
    co_return 0;
  }
  if (parser_->is_done() || size == 0) co_return 0;
  if (expectContinue_) {
    // The client waits for this before it sends the body.
    expectContinue_ = false;
    static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
    auto [ec, n] = co_await net::async_write(socket_, net::buffer(kContinue), kTuple);
    if (ec) {
      bodyFailed_ = failed = true;
      co_return 0;
    }
  }
  auto& body = parser_->get().body();
  body.data = data;
  body.size = size;
  body.more = true;
  auto ec = co_await parse([&] { return body.size < size || parser_->is_done(); });
  std::size_t got = size - body.size;
  body.data = nullptr;
  body.size = 0;
  if (ec) {
    bodyFailed_ = failed = true;
    co_return 0;
  }
  co_return got;
}

// Feeds the buffered bytes to the parser, reading more from the socket whenever
// it needs them, until `done()` holds. Parsing happens here rather than inside
// Beast's composed reads so that an exception from the header container (a
// field over 64 KiB) is caught instead of escaping from the io_context.
template <class Done>
net::awaitable<boost::system::error_code> Connection::parse(Done done) {
  boost::system::error_code ec;
  for (;;) {
    if (buffer_.size() > 0) {
      std::size_t used = 0;
      try {
        used = parser_->put(buffer_.data(), ec);
      } catch (const std::length_error&) {
        co_return bhttp::error::header_limit;
      }
      buffer_.consume(used);
      if (ec == bhttp::error::need_buffer) co_return boost::system::error_code{};
      if (ec && ec != bhttp::error::need_more) co_return ec;
      if (done()) co_return boost::system::error_code{};
      if (!ec && used > 0) continue;
      ec = {};
    }
    if (buffer_.size() >= buffer_.max_size()) co_return bhttp::error::buffer_overflow;
    std::size_t room =
        std::min<std::size_t>(std::max<std::size_t>(512, buffer_.capacity() - buffer_.size()),
                              std::min<std::size_t>(65536, buffer_.max_size() - buffer_.size()));
    auto [rec, n] = co_await socket_.async_read_some(buffer_.prepare(room), kTuple);
    buffer_.commit(n);
    if (rec == net::error::eof) {
      if (!parser_->got_some()) co_return bhttp::error::end_of_stream;
      parser_->put_eof(ec);
      if (!ec) ec = bhttp::error::partial_message;
      co_return ec;
    }
    if (rec) co_return rec;
  }
}

net::awaitable<bool> Connection::drainBody() {
  std::array<char, 8192> scratch;
  std::uint64_t total = 0;
  while (!parser_->is_done()) {
    bool failed = false;
    std::size_t n = co_await readSome(scratch.data(), scratch.size(), failed);
    if (failed) co_return false;
    total += n;
    if (total > kDrainLimit) co_return false;
  }
  co_return true;
}

net::awaitable<void> Connection::refuse(int status) {
  std::string_view reason = reasonPhrase(status);
  std::string msg = "HTTP/1.1 ";
  appendNumber(msg, static_cast<std::uint64_t>(status));
  msg.append(" ").append(reason);
  msg.append(
      "\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\nContent-Length: ");
  appendNumber(msg, reason.size() + 4);
  msg.append("\r\n\r\n");
  appendNumber(msg, static_cast<std::uint64_t>(status));
  msg.append(" ").append(reason);
  co_await net::async_write(socket_, net::buffer(msg), kTuple);
}

net::awaitable<bool> Connection::writeAnswer(RequestContext& ctx, bool keepAlive, bool head) {
  std::string& out = out_;
  out.clear();
  std::string_view body = head ? std::string_view{} : ctx.responseBody();
  out.append("HTTP/1.1 ");
  appendNumber(out, static_cast<std::uint64_t>(ctx.status()));
  out.push_back(' ');
  out.append(reasonPhrase(ctx.status()));
  out.append("\r\n");
  if (!ctx.contentType().empty())
    out.append("Content-Type: ").append(ctx.contentType()).append("\r\n");
  for (auto& [name, value] : ctx.extraHeaders())
    out.append(name).append(": ").append(value).append("\r\n");
  out.append("Date: ").append(httpDate()).append("\r\nContent-Length: ");
  appendNumber(out, ctx.responseBody().size());
  out.append("\r\n");
  if (parser_->get().version() >= 11) {
    if (!keepAlive) out.append("Connection: close\r\n");
  } else if (keepAlive) {
    out.append("Connection: keep-alive\r\n");
  }
  out.append("\r\n");
  // Small answers go out in one buffer.
  if (body.size() < 4096) {
    out.append(body);
    body = {};
  }
  // The socket is non-blocking: an answer that fits the send buffer, as nearly
  // all do, is written here and now, without a round through the event loop.
  boost::system::error_code ec;
  std::array<net::const_buffer, 2> bufs{net::buffer(out), net::buffer(body)};
  std::size_t written = 0;
  if (socket_.non_blocking()) {
    written = socket_.write_some(bufs, ec);
    if (ec && ec != net::error::would_block) co_return false;
    if (written == out.size() + body.size()) co_return true;
  }
  // The rest waits until the client reads.
  std::size_t fromHead = std::min(written, out.size());
  bufs = {net::buffer(out) + fromHead, net::buffer(body) + (written - fromHead)};
  std::tie(ec, std::ignore) = co_await net::async_write(socket_, bufs, kTuple);
  co_return !ec;
}

net::awaitable<void> Connection::run() {
  try {
    for (;;) {
      if (buffer_.size() == 0) {
        // An idle connection holds no parser and no request state: they are
        // made once the next request starts to arrive. The read is tried at
        // once, and waits only when nothing has arrived yet.
        // A buffer grown by a large header block is given back before waiting.
        if (buffer_.capacity() > kKeepCapacity) buffer_.shrink_to_fit();
        auto [ec, n] = co_await socket_.async_read_some(buffer_.prepare(kFirstRead), kTuple);
        buffer_.commit(n);
        if (ec) break;
      }
      if (!co_await serveRequest()) break;
      if (out_.capacity() > kKeepCapacity) std::string().swap(out_);
      if (responseBody_.capacity() > kKeepCapacity) std::string().swap(responseBody_);
    }
  } catch (const std::exception&) {
    // Whatever went wrong ends this connection only.
  }
  boost::system::error_code ignored;
  socket_.shutdown(Socket::shutdown_send, ignored);
  socket_.close(ignored);
}

net::awaitable<bool> Connection::serveRequest() {
  // A new parser for every request.
  RequestParser parser;
  parser.header_limit(kHeaderLimit);
  parser.body_limit(boost::none);
  parser_ = &parser;
  expectContinue_ = false;
  bodyFailed_ = false;

  auto ec = co_await parse([&] { return parser.is_header_done(); });
  if (ec) {
    if (ec == bhttp::error::header_limit || ec == bhttp::error::buffer_overflow) {
      co_await refuse(431);
    } else if (ec.category() == bhttp::make_error_code(bhttp::error::bad_method).category() &&
               ec != bhttp::error::end_of_stream && ec != bhttp::error::partial_message) {
      co_await refuse(400);
    }
    co_return false;
  }
  if (int status = checkFraming(parser)) {
    co_await refuse(status);
    co_return false;
  }

  auto& req = parser.get();
  RequestHead head;
  head.method = view(req.method_string());
  std::string_view target = view(req.target());
  splitTarget(target, head.path, head.query);
  head.headers = &req.base();
  head.bodyDeclaredEmpty = !parser.chunked() && parser.content_length().value_or(0) == 0;
  if (auto length = parser.content_length()) head.contentLength = *length;
  std::string_view expect = view(req[bhttp::field::expect]);
  expectContinue_ =
      req.version() >= 11 && beast::iequals(expect, "100-continue") && !parser.is_done();

  RequestContext ctx(head, *this, responseBody_);
  if (head.method == "OPTIONS" && target == "*") {
    ctx.statusOnly(200);
  } else {
    Outcome error;
    try {
      error = co_await router_.match(head.method, head.path)(ctx);
    } catch (const std::exception& e) {
      // A handler must not take the connection down with it.
      error = InternalError{e.what()};
    }
    if (error.failed()) answerError(ctx, error, log_);
  }

  bool keepAlive = parser.keep_alive() && !bodyFailed_;
  if (keepAlive && !parser.is_done()) {
    auto remaining = parser.content_length_remaining();
    // A client still waiting for "100 Continue" may or may not send its body,
    // and a long body is not worth reading: only closing keeps the connection
    // in step then. A short one is read and dropped first, so the answer can
    // say truthfully whether the connection stays open.
    if (expectContinue_ || (remaining && *remaining > kDrainLimit) || !co_await drainBody())
      keepAlive = false;
  }
  if (!co_await writeAnswer(ctx, keepAlive, head.method == "HEAD")) co_return false;
  co_return keepAlive;
}

// The options every accepted connection gets: keep-alive probes after 180 s
// idle, every 180 s, and no Nagle delay, since answers are written whole and
// waiting for more to coalesce only adds latency. They are set on the listening
// socket, whose connections inherit them on Linux; failures are ignored.
void setConnectionOptions(int fd) {
  int on = 1, secs = 180;
  (void)setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on);
  (void)setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &secs, sizeof secs);
  (void)setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &secs, sizeof secs);
  (void)setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
}

// Whether an accepted socket came with the listener's options.
bool inheritedOptions(int fd) {
  int nodelay = 0, keepalive = 0;
  socklen_t size = sizeof nodelay;
  if (getsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &nodelay, &size) != 0) return false;
  size = sizeof keepalive;
  if (getsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &keepalive, &size) != 0) return false;
  return nodelay != 0 && keepalive != 0;
}

// Makes an accepted socket ready to serve: non-blocking, since answers are
// first written without waiting (see writeAnswer), and with the connection
// options unless it inherited them.
void configureAccepted(Socket& s, bool inherited) {
  boost::system::error_code ec;
  s.non_blocking(true, ec);
  if (!inherited) setConnectionOptions(s.native_handle());
}

// A connection's coroutine owns the connection: one frame, no shared state
// but the count of the connections its event loop serves.
net::awaitable<void> serveConnection(Socket socket, const Router& router, Logger& log,
                                     std::atomic<std::size_t>& live) {
  {
    Connection conn(std::move(socket), router, log);
    co_await conn.run();
  }
  live.fetch_sub(1, std::memory_order_relaxed);
}

// The connections an event loop serves, on a cache line of its own.
struct alignas(64) LiveCount {
  std::atomic<std::size_t> n{0};
};

// Connections one event loop accepts in a row before it lets the connections
// it already serves run again.
constexpr int kAcceptBatch = 16;
// The loops that accept, at most. The kernel wakes every loop waiting on the
// listening socket for each new connection, and all but one find nothing: on
// many idle cores that costs more than the connection itself. Loops beyond
// these are handed connections by servingLoop when the accepting ones are busier.
constexpr std::size_t kAcceptingLoops = 4;
constexpr std::chrono::milliseconds kFirstDelay{5};
constexpr std::chrono::milliseconds kMaxDelay{1000};

}  // namespace

// Up to kAcceptingLoops event loops accept on the one listening socket, each
// through its own descriptor (a dup) registered with its own io_context, and
// serve the connections they accept themselves while they are not clearly
// busier than another loop (see servingLoop). The kernel wakes the loops
// waiting on the socket; whichever accepts first takes the connection, the
// others find nothing pending and wait again.
struct Server::Impl {
  const Router& router;
  Logger& log;
  std::vector<std::unique_ptr<net::io_context>> contexts;
  // One per context, all on the same listening socket; empty before listen().
  std::vector<Acceptor> acceptors;
  std::vector<LiveCount> live;
  // Per accepting loop: its descriptor of the listening socket, the timer of
  // its back-off, and whether its connections inherit the listener's options
  // (learnt from its first connection).
  struct AcceptState {
    int listener;
    net::basic_waitable_timer<std::chrono::steady_clock,
                              net::wait_traits<std::chrono::steady_clock>,
                              net::io_context::executor_type>
        timer;
    std::optional<bool> inherited;
  };
  std::deque<AcceptState> accepting;
  tcp protocol = tcp::v6();
  // The listener's address, kept at listen() so that it can be read while
  // serve() closes the listener.
  tcp::endpoint local;
  std::string address;
  std::atomic<bool> stopping{false};

  // The first failure that ends serving; the loop that claims it writes it.
  std::atomic<bool> failed{false};
  std::string failure;

  // Back-off while accepting fails for a passing reason (out of descriptors,
  // say), shared by the loops so that each round of failures waits and logs
  // once, however many loops run into it. `delayMs` is 0 while accepting works.
  std::mutex backoffMu;
  std::atomic<std::int64_t> delayMs{0};
  std::chrono::steady_clock::time_point resumeAt;

  Impl(const Router& r, Logger& l, unsigned threads) : router(r), log(l) {
    for (unsigned i = 0; i < threads; ++i) {
      contexts.push_back(std::make_unique<net::io_context>(1));
      // Asio opens a context's event loop (three descriptors) when its first
      // socket is made. Doing that now, not at the first connection a thread
      // gets, keeps running out of descriptors later from failing there.
      Socket probe(*contexts.back());
    }
    live = std::vector<LiveCount>(threads);
  }

  // The loop a connection accepted by loop `self` is served on: its own,
  // unless that serves clearly more connections than the least busy one.
  // Whichever loop wakes first takes all pending connections, so a burst of
  // them (a client opening its connection pool) would otherwise land on one.
  std::size_t servingLoop(std::size_t self) const {
    std::size_t mine = live[self].n.load(std::memory_order_relaxed);
    std::size_t least = self, fewest = mine;
    for (std::size_t i = 0; i < live.size(); ++i) {
      std::size_t n = live[i].n.load(std::memory_order_relaxed);
      if (n < fewest) least = i, fewest = n;
    }
    return mine <= fewest + std::max<std::size_t>(2, fewest / 8) ? self : least;
  }

  // Accepts what is pending on loop `index`, then waits for more.
  void acceptSome(std::size_t index);
  void acceptFailed(std::size_t index, const boost::system::error_code& ec);
  // When to try accepting again after a passing failure `ec`.
  std::chrono::steady_clock::time_point backOff(const boost::system::error_code& ec);
  // After a success: the back-off starts afresh, unless the success fell
  // within a wait that another loop's failure began.
  void recovered();
  void fail(const boost::system::error_code& ec, Acceptor& acceptor);
  void stopAll() {
    for (auto& c : contexts) c->stop();
  }
};

std::chrono::steady_clock::time_point Server::Impl::backOff(const boost::system::error_code& ec) {
  std::lock_guard lock(backoffMu);
  auto now = std::chrono::steady_clock::now();
  // Another loop has already begun this round's wait: join it without a word.
  if (delayMs.load(std::memory_order_relaxed) != 0 && now < resumeAt) return resumeAt;
  std::chrono::milliseconds delay{delayMs.load(std::memory_order_relaxed)};
  delay = delay.count() == 0 ? kFirstDelay : std::min(delay * 2, kMaxDelay);
  delayMs.store(delay.count(), std::memory_order_relaxed);
  resumeAt = now + delay;
  log.plain("accept error: " + lowerCase(ec.message()) + "; retrying in " + formatDelay(delay));
  return resumeAt;
}

void Server::Impl::recovered() {
  std::lock_guard lock(backoffMu);
  if (std::chrono::steady_clock::now() >= resumeAt) delayMs.store(0, std::memory_order_relaxed);
}

void Server::Impl::fail(const boost::system::error_code& ec, Acceptor& acceptor) {
  if (!failed.exchange(true)) {
    boost::system::error_code ignored;
    failure = "accept tcp " + endpointText(acceptor.local_endpoint(ignored)) +
              ": accept: " + lowerCase(ec.message());
  }
  stopAll();
}

// Accepting runs as plain completion handlers rather than a coroutine: a wait
// for the next connection then costs no coroutine frame, only Asio's recycled
// operation memory.
void Server::Impl::acceptSome(std::size_t index) {
  AcceptState& state = accepting[index];
  // Takes what is pending, up to a batch, with one system call each.
  boost::system::error_code ec;
  int accepted = 0;
  while (accepted < kAcceptBatch) {
    int fd = ::accept4(state.listener, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      // Interrupted, or a connection that was reset before it was taken: the
      // next one may be waiting.
      if (errno == EINTR || errno == ECONNABORTED || errno == EPROTO) continue;
      ec.assign(errno, boost::system::system_category());
      break;
    }
    ++accepted;
    std::size_t target = servingLoop(index);
    Socket socket(*contexts[target]);
    socket.assign(protocol, fd, ec);
    if (ec) {
      ::close(fd);
      break;
    }
    if (!state.inherited) state.inherited = inheritedOptions(fd);
    configureAccepted(socket, *state.inherited);
    live[target].n.fetch_add(1, std::memory_order_relaxed);
    net::co_spawn(*contexts[target],
                  serveConnection(std::move(socket), router, log, live[target].n), net::detached);
  }
  if (accepted > 0 && delayMs.load(std::memory_order_relaxed) != 0) recovered();
  if (!ec) {
    // A full batch: the rest waits until this loop's other work has had a turn.
    net::post(*contexts[index], [this, index] { acceptSome(index); });
    return;
  }
  if (ec == net::error::would_block || ec == net::error::try_again) {
    acceptors[index].async_wait(Acceptor::wait_read,
                                [this, index](const boost::system::error_code& waitError) {
                                  if (stopping) return;
                                  if (waitError)
                                    acceptFailed(index, waitError);
                                  else
                                    acceptSome(index);
                                });
    return;
  }
  acceptFailed(index, ec);
}

void Server::Impl::acceptFailed(std::size_t index, const boost::system::error_code& ec) {
  if (stopping) return;
  if (isTemporary(ec)) {
    AcceptState& state = accepting[index];
    state.timer.expires_at(backOff(ec));
    state.timer.async_wait([this, index](const boost::system::error_code&) {
      if (!stopping) acceptSome(index);
    });
    return;
  }
  fail(ec, acceptors[index]);
}

Server::Server(const Router& router, Logger& log, unsigned threads)
    : impl_(std::make_unique<Impl>(router, log, threads ? threads : usableCores())) {}

Server::~Server() = default;

std::optional<std::string> Server::listen(std::string_view address) {
  auto& impl = *impl_;
  impl.address = std::string(address);
  impl.acceptors.clear();
  impl.accepting.clear();
  impl.acceptors.reserve(impl.contexts.size());
  auto fail = [&](std::string_view syscall, const boost::system::error_code& ec) {
    impl.acceptors.clear();
    impl.accepting.clear();
    return "listen tcp " + std::string(address) + ": " + std::string(syscall) + ": " +
           lowerCase(ec.message());
  };
  std::size_t colon = address.rfind(':');
  if (colon == std::string_view::npos)
    return "listen tcp " + std::string(address) + ": missing port";
  std::string host(address.substr(0, colon));
  std::uint16_t port = 0;
  std::string_view portText = address.substr(colon + 1);
  auto [p, perr] = std::from_chars(portText.data(), portText.data() + portText.size(), port);
  if (perr != std::errc() || p != portText.data() + portText.size())
    return "listen tcp " + std::string(address) + ": invalid port";
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']')
    host = host.substr(1, host.size() - 2);

  boost::system::error_code ec;
  tcp::endpoint endpoint;
  bool dualStack = false;
  if (host.empty()) {
    endpoint = tcp::endpoint(tcp::v6(), port);
    dualStack = true;
  } else {
    auto addr = net::ip::make_address(host, ec);
    if (ec) return fail("lookup", ec);
    endpoint = tcp::endpoint(addr, port);
  }

  // One plain bind decides whether the port is free: without SO_REUSEPORT, a
  // second instance started on a taken port fails here instead of sharing it.
  auto& acc = impl.acceptors.emplace_back(*impl.contexts[0]);
  acc.open(endpoint.protocol(), ec);
  if (ec && dualStack) {
    // A host without IPv6 listens on every IPv4 address instead.
    endpoint = tcp::endpoint(tcp::v4(), port);
    dualStack = false;
    ec.clear();
    acc.open(endpoint.protocol(), ec);
  }
  if (ec) return fail("socket", ec);
  impl.protocol = endpoint.protocol();
  if (dualStack) acc.set_option(net::ip::v6_only(false), ec);
  if (ec) return fail("setsockopt", ec);
  acc.set_option(net::socket_base::reuse_address(true), ec);
  if (ec) return fail("setsockopt", ec);
  acc.bind(endpoint, ec);
  if (ec) return fail("bind", ec);
  acc.listen(net::socket_base::max_listen_connections, ec);
  if (ec) return fail("listen", ec);
  // The accept loops take connections until none is pending, so the socket
  // must not block; the flag belongs to the socket, shared by its dups.
  acc.native_non_blocking(true, ec);
  if (ec) return fail("fcntl", ec);
  setConnectionOptions(acc.native_handle());
  impl.local = acc.local_endpoint(ec);
  if (ec) return fail("getsockname", ec);

  for (std::size_t i = 1; i < std::min(impl.contexts.size(), kAcceptingLoops); ++i) {
    int fd = ::fcntl(impl.acceptors[0].native_handle(), F_DUPFD_CLOEXEC, 0);
    if (fd < 0)
      return fail("dup", boost::system::error_code(errno, boost::system::system_category()));
    auto& dup = impl.acceptors.emplace_back(*impl.contexts[i]);
    dup.assign(impl.protocol, fd, ec);
    if (ec) {
      ::close(fd);
      return fail("epoll_ctl", ec);
    }
  }
  for (std::size_t i = 0; i < impl.acceptors.size(); ++i)
    impl.accepting.push_back({impl.acceptors[i].native_handle(),
                              decltype(Impl::AcceptState::timer)(*impl.contexts[i]), std::nullopt});
  return std::nullopt;
}

std::string Server::localAddress() const {
  return endpointText(impl_->local);
}

std::uint16_t Server::port() const {
  return impl_->local.port();
}

std::string Server::serve() {
  auto& contexts = impl_->contexts;
  std::vector<net::executor_work_guard<net::io_context::executor_type>> guards;
  for (auto& c : contexts) guards.push_back(net::make_work_guard(*c));
  for (std::size_t i = 0; i < impl_->acceptors.size(); ++i)
    net::post(*contexts[i], [impl = impl_.get(), i] { impl->acceptSome(i); });
  // A handler that throws ends only what it was doing; the thread serves on.
  auto runContext = [this](net::io_context& c) {
    for (;;) {
      try {
        c.run();
        return;
      } catch (const std::exception& e) {
        impl_->log.error(e.what());
      }
    }
  };
  std::vector<std::thread> threads;
  for (std::size_t i = 1; i < contexts.size(); ++i)
    threads.emplace_back([&runContext, &c = *contexts[i]] { runContext(c); });
  runContext(*contexts[0]);
  impl_->stopAll();
  for (auto& t : threads) t.join();
  // No loop runs any more: the listener closes, and new connections are refused.
  boost::system::error_code ignored;
  for (auto& a : impl_->acceptors) a.close(ignored);
  return impl_->failure;
}

void Server::stop() {
  impl_->stopping = true;
  // Safe from any thread: each loop's run() returns and serve() with it.
  impl_->stopAll();
}

}  // namespace latchkey::http
