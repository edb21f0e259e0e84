#include "http/request_head.hpp"

#include <algorithm>
#include <array>
#include <cstring>

#include <boost/beast/core/string.hpp>
#include <boost/beast/http/error.hpp>

#include "text/ascii.hpp"

namespace latchkey::http {

namespace bhttp = boost::beast::http;

std::optional<std::string_view> HeaderFields::find(std::string_view name) const {
  const char* p = records_.data();
  const char* const end = p + records_.size();
  while (p < end) {
    const char* eol = static_cast<const char*>(std::memchr(p, '\n', end - p));
    if (eol == nullptr) eol = end;
    // The name's length decides before any byte is compared.
    if (static_cast<std::size_t>(eol - p) > name.size() && p[name.size()] == ':' &&
        equalsIgnoreCaseAscii(std::string_view(p, name.size()), name))
      return std::string_view(p + name.size() + 1, eol - p - name.size() - 1);
    p = eol + 1;
  }
  return std::nullopt;
}

HeadParser::HeadParser(std::string& store, bool recognise)
    : store_(store), engine_(*this), mayRecognise_(recognise) {
  store_.clear();
}

std::size_t HeadParser::put(boost::asio::const_buffer buffer, error_code& ec) {
  if (recognised_) {
    const std::size_t used = putBody(buffer, ec);
    done_ = bodyLeft_ == 0;
    return used;
  }
  if (buffer.size() > 0) {
    gotSome_ = true;
    // The recogniser looks at the first bytes of a message once: a head
    // that arrives in parts is Beast's from the start, and never scanned
    // again.
    if (mayRecognise_) {
      mayRecognise_ = false;
      if (const std::size_t size =
              recognise(static_cast<const char*>(buffer.data()), buffer.size())) {
        recognised_ = true;
        headDone_ = true;
        done_ = bodyLeft_ == 0;
        ec = {};
        return size;
      }
    }
  }
  const std::size_t used = engine_.put(buffer, ec);
  done_ = engine_.is_done();
  return used;
}

// As basic_parser's parse_body: what the body still lacks is offered to the
// reader's buffer, and the message is done once it has all come.
std::size_t HeadParser::putBody(boost::asio::const_buffer buffer, error_code& ec) {
  if (bodyLeft_ == 0) {
    // As basic_parser answers a put() after its message is done.
    ec = bhttp::error::stale_parser;
    return 0;
  }
  const std::size_t offered =
      static_cast<std::size_t>(std::min<std::uint64_t>(bodyLeft_, buffer.size()));
  const std::size_t taken =
      takeBody(string_view(static_cast<const char*>(buffer.data()), offered), ec);
  bodyLeft_ -= taken;
  return taken;
}

void HeadParser::put_eof(error_code& ec) {
  // A recognised message ends with its head or its Content-Length: an end
  // before that cuts it short.
  if (recognised_) {
    ec = bodyLeft_ == 0 ? error_code() : error_code(bhttp::error::partial_message);
    return;
  }
  engine_.put_eof(ec);
  done_ = engine_.is_done();
}

std::size_t HeadParser::keep(std::string_view text) {
  const std::size_t at = store_.size();
  store_.append(text.data(), text.size());
  return at;
}

void HeadParser::Engine::on_request_impl(bhttp::verb method, string_view methodText,
                                         string_view target, int version, error_code& ec) {
  HeadParser& o = owner_;
  // The records take no more than the head's own bytes: one reservation
  // serves the whole head.
  if (o.store_.capacity() < o.offered_) o.store_.reserve(o.offered_);
  o.method_ = method;
  o.methodSize_ = methodText.size();
  o.methodAt_ = o.keep(methodText);
  o.targetSize_ = target.size();
  o.targetAt_ = o.keep(target);
  o.fieldsAt_ = o.store_.size();
  o.version_ = version;
  ec = {};
}

void HeadParser::Engine::on_field_impl(bhttp::field name, string_view nameText, string_view value,
                                       error_code& ec) {
  ec = {};
  // A trailer field: the service reads none, and the store must not grow
  // under the views the request already holds into it.
  if (owner_.headDone_) return;
  owner_.keep(nameText);
  owner_.store_.push_back(':');
  const std::size_t at = owner_.keep(value);
  owner_.store_.push_back('\n');
  switch (name) {
    case bhttp::field::content_length:
      ++owner_.contentLengths_;
      if (value.empty() ||
          !std::all_of(value.begin(), value.end(), [](char c) { return c >= '0' && c <= '9'; }))
        owner_.contentLengthNotDecimal_ = true;
      break;
    case bhttp::field::transfer_encoding:
      owner_.transferEncoding_.note(at, value.size());
      break;
    case bhttp::field::host:
      owner_.host_.note(at, value.size());
      break;
    case bhttp::field::expect:
      owner_.expect_.note(at, value.size());
      break;
    default:
      break;
  }
}

// Copies what fits into the reader's buffer; the rest stays in the input until
// the next buffer is given.
std::size_t HeadParser::takeBody(string_view body, error_code& ec) {
  if (bodyData_ == nullptr) {
    ec = bhttp::error::need_buffer;
    return 0;
  }
  const std::size_t n = std::min(bodySize_, body.size());
  if (n > 0) std::memcpy(bodyData_, body.data(), n);
  bodyData_ += n;
  bodySize_ -= n;
  if (n == body.size())
    ec = {};
  else
    ec = bhttp::error::need_buffer;
  return n;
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
  if (!boost::beast::iequals(last, "chunked")) return HeadVerdict::malformed;
  if (comma != std::string_view::npos) return HeadVerdict::notImplemented;
  if (!parser.chunked()) return HeadVerdict::malformed;
  return HeadVerdict::sound;
}

// A host name's characters (RFC 3986 section 3.2.2): unreserved and
// sub-delims; a reg-name may also hold percent escapes, an IP literal colons.
static bool isHostChar(char c) {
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

// Whether a Host value is valid, as validHost says. Nearly every request on a
// thread names the same host: the last valid value (up to 64 bytes) is kept,
// and a value equal to it is not looked into again. It pays: validHost takes
// 145 instructions for "localhost", the comparison a tenth of that. The
// value kept at first is the empty one, which is valid.
static bool knownValidHost(std::string_view v) {
  thread_local std::array<char, 64> last;
  thread_local std::size_t lastSize = 0;
  if (v == std::string_view(last.data(), lastSize)) return true;
  if (!validHost(v)) return false;
  if (v.size() <= last.size()) {
    std::copy(v.begin(), v.end(), last.begin());
    lastSize = v.size();
  }
  return true;
}

// An HTTP/1.1 request names its host exactly once, an HTTP/1.0 one at most
// once, and the name must be a valid host (RFC 7230 section 5.4).
bool checkHost(const HeadParser& parser) {
  const std::size_t hosts = parser.hosts();
  if (hosts > 1 || (hosts == 0 && parser.version() >= 11)) return false;
  return hosts == 0 || knownValidHost(parser.host());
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

HeadVerdict judgeHead(boost::system::error_code ec, const HeadParser& parser) {
  if (ec == bhttp::error::header_limit || ec == bhttp::error::buffer_overflow)
    return HeadVerdict::tooLarge;
  if (ec == bhttp::error::end_of_stream || ec == bhttp::error::partial_message)
    return HeadVerdict::gone;
  // The parser's other errors mean a malformed request; the socket's, a client gone.
  const bool malformed =
      ec.category() == bhttp::make_error_code(bhttp::error::bad_method).category();
  if (ec) return malformed ? HeadVerdict::malformed : HeadVerdict::gone;
  if (const HeadVerdict framing = checkFraming(parser); framing != HeadVerdict::sound)
    return framing;
  return checkHost(parser) ? HeadVerdict::sound : HeadVerdict::malformed;
}

RequestHead headOf(const HeadParser& parser) {
  RequestHead head;
  head.method = parser.methodText();
  splitTarget(parser.target(), head.path, head.query);
  head.headers = parser.fields();
  head.bodyDeclaredEmpty = !parser.chunked() && parser.content_length().value_or(0) == 0;
  if (auto length = parser.content_length()) head.contentLength = *length;
  head.isHead = parser.isHead();
  return head;
}

}  // namespace latchkey::http
