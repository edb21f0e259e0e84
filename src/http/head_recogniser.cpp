// The recogniser of plain request heads: one pass over a whole head that
// keeps to a strict subset of what Beast's basic_parser accepts, writing the
// same records as Beast's callbacks would. Whatever falls outside the subset
// is declined, undone, and handed to Beast as it stands, so Beast still
// decides every refusal and every body.
//
// What it takes: "METHOD SP origin-target SP HTTP/1.1 or HTTP/1.0 CRLF", then
// fields "token ':' OWS value OWS CRLF" with values of visible ASCII, SP and
// HT, then CRLF, all within the bytes offered and the header limit, with at
// most one Content-Length of plain digits. It declines Transfer-Encoding,
// Upgrade, Proxy-Connection and any Connection other than exactly "close" or
// "keep-alive", so the only framing it reads is the one both readers read
// alike: no body, or exactly Content-Length bytes. A byte after that is the
// next request's under either reader, so the two can never frame a
// connection's bytes apart (no request smuggling between them); the framing
// checks (judgeHead) then see the same notes from either.
//
// What it saves (callgrind, `bench/instructions.py -n 500 --blocks 3`, the
// least block, user-space instructions per request on a kept connection):
// GET / 3,952 -> 3,679 (-6.9 %), GET /private 17,000 -> 15,379 (-9.5 %),
// POST /login 26,467 -> 25,179 (-4.9 %; the Content-Length path alone pays
// 5.6 % of it). Beast's put() with our callbacks took about 930 instructions
// of a GET / and 2,650 of a GET /private; see docs/internals.md.
#include <string.h>  // memrchr
#include <algorithm>
#include <cstring>
#include <string_view>

#include <boost/beast/http/verb.hpp>

#include "http/request_head.hpp"

#ifdef __SSE2__
#include <emmintrin.h>
#endif

namespace latchkey::http {

namespace bhttp = boost::beast::http;

namespace {

// RFC 7230 tchar, the bytes of a field name: exactly the table Beast's
// parse_field checks names against, so a name taken here is one Beast takes.
constexpr bool isTokenChar(unsigned char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
}

// The bytes of an origin-form target taken here: RFC 3986 pchar, '/', '?'
// and '%' (unreserved, sub-delims, ':', '@'). Every one is visible ASCII,
// which Beast's target reader takes in each version the build supports
// (1.81 takes any byte above SP but DEL); whatever else a target holds ('#',
// '"', '<', '\', '{', '^', obs-text, ...) is left to Beast.
constexpr bool isTargetChar(unsigned char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  return std::string_view("-._~!$&'()*+,;=:@/?%").find(static_cast<char>(c)) !=
         std::string_view::npos;
}

template <bool (*Test)(unsigned char)>
struct ByteTable {
  bool in[256] = {};
  constexpr ByteTable() {
    for (int c = 0; c < 256; ++c) in[c] = Test(static_cast<unsigned char>(c));
  }
  bool operator()(char c) const { return in[static_cast<unsigned char>(c)]; }
};

constexpr ByteTable<isTokenChar> kToken;
constexpr ByteTable<isTargetChar> kTarget;

constexpr bool isBlank(char c) {
  return c == ' ' || c == '\t';
}

// The first byte at or after `p` that a value may not hold: anything but
// SP..'~' and HT. A CR there ends the value; any other byte (a control, DEL,
// a bare LF, obs-text) is one Beast may read otherwise than this pass, so the
// caller declines. Sixteen bytes at a time where SSE2 is there (a bearer
// token is most of a GET /private's head: byte by byte, a GET /private
// costs 16,058 instructions instead of 15,379), then byte by byte up to the
// LF that `end` follows, which stops the scan.
const char* valueEnd(const char* p, const char* end) {
#ifdef __SSE2__
  const __m128i belowSpace = _mm_set1_epi8(0x1F);
  const __m128i del = _mm_set1_epi8(0x7F);
  while (end - p >= 16) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    // Signed compares: bytes of 0x80 and above are negative, so not above 0x1F.
    const __m128i ok = _mm_and_si128(_mm_cmpgt_epi8(v, belowSpace), _mm_cmplt_epi8(v, del));
    const unsigned bad = ~static_cast<unsigned>(_mm_movemask_epi8(ok)) & 0xFFFFu;
    if (bad == 0) {
      p += 16;
      continue;
    }
    p += __builtin_ctz(bad);
    if (*p != '\t') return p;
    ++p;
  }
#endif
  while ((*p >= 0x20 && *p < 0x7F) || *p == '\t') ++p;
  return p;
}

bool iequalsAscii(std::string_view a, std::string_view lower) {
  for (std::size_t i = 0; i < a.size(); ++i) {
    char c = a[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != lower[i]) return false;
  }
  return true;
}

// The fields whose names matter here, matched as Beast's string_to_field
// matches them (ASCII case ignored); the length decides before any byte.
enum class Named { other, host, expect, connection, length, refused };

Named nameOf(std::string_view name) {
  switch (name.size()) {
    case 4:
      return iequalsAscii(name, "host") ? Named::host : Named::other;
    case 6:
      return iequalsAscii(name, "expect") ? Named::expect : Named::other;
    case 7:
      return iequalsAscii(name, "upgrade") ? Named::refused : Named::other;
    case 10:
      return iequalsAscii(name, "connection") ? Named::connection : Named::other;
    case 14:
      return iequalsAscii(name, "content-length") ? Named::length : Named::other;
    case 16:
      return iequalsAscii(name, "proxy-connection") ? Named::refused : Named::other;
    case 17:
      return iequalsAscii(name, "transfer-encoding") ? Named::refused : Named::other;
    default:
      return Named::other;
  }
}

// The parts of a head, as views into the bytes offered, and what its fields
// say of the connection. Trivial, so that the array costs nothing to set up.
struct FieldText {
  const char* name;
  std::size_t nameSize;
  const char* value;
  std::size_t valueSize;
  Named named;
};

// A head with more fields than this is left to Beast.
constexpr std::size_t kMostFields = 32;

// The request line: where the fields start, or nullptr to decline.
const char* requestLine(const char* p, const char* end, RecognisedHead& head);
// One field line: where the next line starts, or nullptr to decline.
const char* fieldLine(const char* p, const char* end, RecognisedHead& head);

}  // namespace

struct RecognisedHead {
  std::string_view method, target;
  bhttp::verb verb;
  int version;
  bool close = false, keepAlive = false;
  bool hasLength = false;
  std::uint64_t length = 0;
  std::size_t fields = 0;
  std::size_t recordsSize = 0;
  FieldText field[kMostFields];
};

namespace {

// The verb of a method taken here; unknown to decline. A method of capitals
// that Beast knows by name: Beast reads any token, and hands string_to_verb's
// answer for the same text to its callback. GET, HEAD and POST, nearly every
// request, need no lookup.
bhttp::verb verbOf(std::string_view method) {
  if (method == "GET") return bhttp::verb::get;
  if (method == "HEAD") return bhttp::verb::head;
  if (method == "POST") return bhttp::verb::post;
  return bhttp::string_to_verb(method);
}

// The rest of the request line after the method and its SP.
const char* requestLine(const char* p, const char* end, RecognisedHead& head) {
  // Origin form only: an absolute-form or asterisk target is Beast's.
  const char* const target = p;
  if (*p != '/') return nullptr;
  while (kTarget(*p)) ++p;
  if (*p != ' ') return nullptr;
  head.target = std::string_view(target, p - target);
  ++p;
  // Exactly HTTP/1.1 or HTTP/1.0 and CRLF; Beast reads any "HTTP/d.d" and
  // refuses all but these two itself.
  if (end - p < 10 || std::memcmp(p, "HTTP/1.", 7) != 0 || (p[7] != '1' && p[7] != '0') ||
      p[8] != '\r' || p[9] != '\n')
    return nullptr;
  head.version = p[7] == '1' ? 11 : 10;
  head.recordsSize = head.method.size() + head.target.size();
  return p + 10;
}

// A Connection field: only a whole value of one of the two options Beast
// notes by flags is taken; a list, "upgrade" or anything else is Beast's.
bool connectionOption(const FieldText& f, RecognisedHead& head) {
  const std::string_view v(f.value, f.valueSize);
  if (v.size() == 5 && iequalsAscii(v, "close")) {
    head.close = true;
    return true;
  }
  if (v.size() == 10 && iequalsAscii(v, "keep-alive")) {
    head.keepAlive = true;
    return true;
  }
  return false;
}

// A Content-Length field: only one, of 1 to 18 decimal digits, which Beast
// reads as the same number (parse_dec, no overflow). A second one, a list,
// a sign, blanks inside or anything else is Beast's to read or refuse; so is
// Transfer-Encoding in any form, so a recognised head is never framed by
// both, and its body is exactly the bytes Beast would count for it.
bool contentLength(const FieldText& f, RecognisedHead& head) {
  if (head.hasLength || f.valueSize == 0 || f.valueSize > 18) return false;
  std::uint64_t n = 0;
  for (std::size_t i = 0; i < f.valueSize; ++i) {
    const unsigned digit = static_cast<unsigned char>(f.value[i]) - '0';
    if (digit > 9) return false;
    n = n * 10 + digit;
  }
  head.hasLength = true;
  head.length = n;
  return true;
}

const char* fieldLine(const char* p, const char* end, RecognisedHead& head) {
  if (head.fields == kMostFields) return nullptr;
  FieldText& f = head.field[head.fields];
  // A line that starts with SP or HT (obs-fold), or any name byte outside
  // tchar, is no name here: declined, as are a missing or empty name.
  f.name = p;
  while (kToken(*p)) ++p;
  if (p == f.name || *p != ':') return nullptr;
  f.nameSize = p - f.name;
  ++p;
  while (isBlank(*p)) ++p;
  f.value = p;
  p = valueEnd(p, end);
  // CRLF must end the value: a bare CR, a bare LF or any other byte that
  // stopped the scan declines. A CR is never the last byte before `end`.
  if (*p != '\r' || p[1] != '\n') return nullptr;
  // Beast drops the blanks before CRLF; so does this.
  const char* last = p;
  while (last > f.value && isBlank(last[-1])) --last;
  f.valueSize = last - f.value;
  f.named = nameOf(std::string_view(f.name, f.nameSize));
  if (f.named == Named::refused) return nullptr;
  if (f.named == Named::connection && !connectionOption(f, head)) return nullptr;
  if (f.named == Named::length && !contentLength(f, head)) return nullptr;
  ++head.fields;
  head.recordsSize += f.nameSize + f.valueSize + 2;
  return p + 2;
}

}  // namespace

std::size_t HeadParser::recognise(const char* data, std::size_t size) {
  // Beast reads a head only within its header limit.
  size = std::min<std::size_t>(size, headerLimit_);
  RecognisedHead head;
  const char* method = data;
  while (method < data + size && *method >= 'A' && *method <= 'Z') ++method;
  if (method == data || method == data + size || *method != ' ') return 0;
  head.method = std::string_view(data, method - data);
  head.verb = verbOf(head.method);
  if (head.verb == bhttp::verb::unknown) return 0;
  // Every scan below stops at a LF, which no part of a line may hold: with
  // `end` just past the last LF offered, they need no bound of their own.
  const char* end = data + size;
  if (end[-1] != '\n') {
    const void* lf = memrchr(data, '\n', size);
    if (lf == nullptr) return 0;
    end = static_cast<const char*>(lf) + 1;
  }
  const char* p = requestLine(method + 1, end, head);
  if (p == nullptr) return 0;
  for (;;) {
    if (p == end) return 0;
    if (*p == '\r') {
      if (p[1] != '\n') return 0;
      break;
    }
    p = fieldLine(p, end, head);
    if (p == nullptr) return 0;
  }
  // Beast refuses a body over its limit as the head ends.
  if (head.hasLength && bodyLimit_ && head.length > *bodyLimit_) return 0;
  keepRecognised(head);
  hasLength_ = head.hasLength;
  length_ = bodyLeft_ = head.length;
  // As basic_parser::keep_alive() for a request: HTTP/1.1 unless "close",
  // HTTP/1.0 only with "keep-alive".
  keepAlive_ = head.version >= 11 ? !head.close : head.keepAlive;
  return static_cast<std::size_t>(p + 2 - data);
}

// The same records and notes as Beast's callbacks make of the same head,
// written in one stretch of the store.
void HeadParser::keepRecognised(const RecognisedHead& head) {
  if (store_.capacity() < offered_) store_.reserve(offered_);
  const std::size_t start = store_.size();
  store_.append(head.recordsSize, '\0');
  char* const base = store_.data();
  char* out = base + start;
  const auto put = [&out](const char* text, std::size_t size) {
    std::memcpy(out, text, size);
    out += size;
  };
  method_ = head.verb;
  version_ = head.version;
  methodAt_ = start;
  methodSize_ = head.method.size();
  put(head.method.data(), methodSize_);
  targetAt_ = out - base;
  targetSize_ = head.target.size();
  put(head.target.data(), targetSize_);
  fieldsAt_ = out - base;
  for (std::size_t i = 0; i < head.fields; ++i) {
    const FieldText& f = head.field[i];
    put(f.name, f.nameSize);
    *out++ = ':';
    const std::size_t at = out - base;
    put(f.value, f.valueSize);
    *out++ = '\n';
    if (f.named == Named::host) host_.note(at, f.valueSize);
    if (f.named == Named::expect) expect_.note(at, f.valueSize);
    if (f.named == Named::length) ++contentLengths_;
  }
}

}  // namespace latchkey::http
