#include "token.hpp"

#include <openssl/crypto.h>
#include <boost/json/monotonic_resource.hpp>
#include <boost/json/value.hpp>
#include <boost/json/value_stack.hpp>

#include <algorithm>
#include <array>
#include <charconv>
#include <cstring>
#include <limits>
#include <memory>
#include <optional>
#include <utility>

#include "base64url.hpp"
#include "http/utf8.hpp"

namespace latchkey {

namespace json = boost::json;

Clock systemClock() {
  return [] { return std::chrono::system_clock::now(); };
}

std::int64_t unixSeconds(std::chrono::system_clock::time_point t) {
  return std::chrono::floor<std::chrono::seconds>(t.time_since_epoch()).count();
}

std::int64_t truncateToInt64(double x) {
  // 2^63 is exact as a double; every double in [-2^63, 2^63) truncates to an
  // int64, and NaN fails both comparisons.
  constexpr double kLimit = 9223372036854775808.0;
  if (x >= -kLimit && x < kLimit) return static_cast<std::int64_t>(x);
  return std::numeric_limits<std::int64_t>::min();
}

// ---------------------------------------------------------------------------
// Issuing

namespace {

// base64url of {"alg":"HS256","typ":"JWT"}, the header of every issued token.
constexpr std::string_view kHeaderSegment = "eyJhbGciOiJIUzI1NiIsInR5cCI6IkpXVCJ9";

// Large enough for either claims text with any int64 expiry.
constexpr std::size_t kMaxClaimsText = 96;

// Builds header.claims.signature for a claims text, signed with HS256.
http::Result<std::string> signedToken(const HmacKey& key, std::string_view claims) {
  std::string token;
  token.reserve(kHeaderSegment.size() + 1 + base64urlEncodedSize(claims.size()) + 1 +
                base64urlEncodedSize(32));
  token.append(kHeaderSegment);
  token.push_back('.');
  base64urlAppend(token, claims);
  Mac mac;
  if (!key.sign(Algorithm::HS256, token, mac)) {
    return http::Outcome(http::InternalError{"token signing failed"});
  }
  token.push_back('.');
  base64urlAppend(token, mac.view());
  return token;
}

// Writes prefix, the decimal value and suffix into buf and returns the text.
std::string_view claimsText(std::array<char, kMaxClaimsText>& buf, std::string_view prefix,
                            std::int64_t value, std::string_view suffix) {
  char* p = buf.data();
  std::memcpy(p, prefix.data(), prefix.size());
  p += prefix.size();
  p = std::to_chars(p, buf.data() + buf.size(), value).ptr;
  std::memcpy(p, suffix.data(), suffix.size());
  p += suffix.size();
  return {buf.data(), static_cast<std::size_t>(p - buf.data())};
}

}  // namespace

TokenIssuer::TokenIssuer(const HmacKey& key, Clock clock) : key_(key), clock_(std::move(clock)) {}

http::Result<TokenPair> TokenIssuer::generateTokenPair() const {
  try {
    // Members in ascending name order, as compact JSON.
    std::array<char, kMaxClaimsText> buf;
    const std::int64_t accessExp = unixSeconds(clock_()) + kAccessTokenLifetime;
    auto access = signedToken(key_, claimsText(buf, R"({"admin":true,"exp":)", accessExp,
                                               R"(,"name":"Jon Doe","sub":1})"));
    if (!access.ok()) return access.takeError();

    const std::int64_t refreshExp = unixSeconds(clock_()) + kRefreshTokenLifetime;
    auto refresh = signedToken(key_, claimsText(buf, R"({"exp":)", refreshExp, R"(,"sub":1})"));
    if (!refresh.ok()) return refresh.takeError();

    return TokenPair{std::move(access.value()), std::move(refresh.value())};
  } catch (const std::exception& e) {
    return http::Outcome(http::InternalError{e.what()});
  }
}

// ---------------------------------------------------------------------------
// ParsedToken

// The arena of one verified token: small tokens fit its inline block, so a
// verification makes one heap allocation for all of its JSON values. Freeing
// inside it does nothing, so values on it also skip their element destructors.
class TokenArena {
 public:
  TokenArena() = default;
  TokenArena(const TokenArena&) = delete;
  TokenArena& operator=(const TokenArena&) = delete;

  json::storage_ptr storage() { return json::storage_ptr(&resource_); }

 private:
  alignas(std::max_align_t) unsigned char block_[640];
  json::monotonic_resource resource_{block_, sizeof block_};
};

void TokenArenaDeleter::operator()(TokenArena* arena) const {
  delete arena;
}

ParsedToken::ParsedToken() = default;

ParsedToken::ParsedToken(std::unique_ptr<TokenArena, TokenArenaDeleter> arena)
    : arena_(std::move(arena)), header(arena_->storage()), claims(arena_->storage()) {}

ParsedToken::ParsedToken(const ParsedToken& other)
    : header(other.header, json::storage_ptr()),
      claims(other.claims, json::storage_ptr()),
      algorithm(other.algorithm) {}

ParsedToken::ParsedToken(ParsedToken&& other) noexcept
    : arena_(std::move(other.arena_)),
      header(std::move(other.header)),
      claims(std::move(other.claims)),
      algorithm(other.algorithm) {
  // The emptied values still point at the arena that moved here; give them
  // the default storage so that nothing the source does later touches it.
  std::destroy_at(&other.header);
  std::construct_at(&other.header);
  std::destroy_at(&other.claims);
  std::construct_at(&other.claims);
}

ParsedToken& ParsedToken::operator=(const ParsedToken& other) {
  if (this != &other) *this = ParsedToken(other);
  return *this;
}

ParsedToken& ParsedToken::operator=(ParsedToken&& other) noexcept {
  if (this == &other) return *this;
  // A json::object keeps its storage for life, so the values are rebuilt on
  // the incoming arena rather than assigned; ours go before our arena does.
  std::destroy_at(&claims);
  std::destroy_at(&header);
  arena_ = std::move(other.arena_);
  std::construct_at(&header, std::move(other.header));
  std::construct_at(&claims, std::move(other.claims));
  algorithm = other.algorithm;
  std::destroy_at(&other.header);
  std::construct_at(&other.header);
  std::destroy_at(&other.claims);
  std::construct_at(&other.claims);
  return *this;
}

ParsedToken::~ParsedToken() = default;

// ---------------------------------------------------------------------------
// JSON reading
//
// A small RFC 8259 reader for token headers and claims that builds Boost.JSON
// values. It exists, rather than a json::basic_parser handler, because that
// parser refuses what tokens must accept: lone surrogate escapes, and numbers
// whose exponent does not fit an int (1e-99999999999 is simply zero); and it
// either refuses invalid UTF-8 or passes it on raw, where tokens read it as
// U+FFFD. Numbers are converted from their text with std::from_chars, so each
// double is correctly rounded; a number beyond the double range fails.

namespace {

// Nesting depth of arrays and objects, the top-level object included. Bounds
// the reader's recursion and the destruction of the values it builds.
constexpr int kMaxDepth = 64;

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";  // U+FFFD in UTF-8

// Bytes that stand for themselves inside a JSON string: printable ASCII other
// than the quote and the backslash.
constexpr std::array<bool, 256> makePlainTable() {
  std::array<bool, 256> t{};
  for (int c = 0x20; c < 0x80; ++c) t[c] = c != '"' && c != '\\';
  return t;
}
constexpr auto kPlain = makePlainTable();

bool isJsonSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}
bool isDigit(char c) {
  return c >= '0' && c <= '9';
}

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::size_t encodeUtf8(std::uint32_t cp, char* out) {
  if (cp < 0x80) {
    out[0] = static_cast<char>(cp);
    return 1;
  }
  if (cp < 0x800) {
    out[0] = static_cast<char>(0xC0 | cp >> 6);
    out[1] = static_cast<char>(0x80 | (cp & 0x3F));
    return 2;
  }
  if (cp < 0x10000) {
    out[0] = static_cast<char>(0xE0 | cp >> 12);
    out[1] = static_cast<char>(0x80 | (cp >> 6 & 0x3F));
    out[2] = static_cast<char>(0x80 | (cp & 0x3F));
    return 3;
  }
  out[0] = static_cast<char>(0xF0 | cp >> 18);
  out[1] = static_cast<char>(0x80 | (cp >> 12 & 0x3F));
  out[2] = static_cast<char>(0x80 | (cp >> 6 & 0x3F));
  out[3] = static_cast<char>(0x80 | (cp & 0x3F));
  return 4;
}

class JsonReader {
 public:
  JsonReader(std::string_view text, json::value_stack& stack)
      : p_(text.data()), end_(text.data() + text.size()), st_(stack) {}

  void skipSpace() {
    while (p_ != end_ && isJsonSpace(*p_)) ++p_;
  }
  bool atEnd() const { return p_ == end_; }
  bool peek(char c) const { return p_ != end_ && *p_ == c; }

  // Reads one value onto the stack.
  bool value(int depth) {
    if (p_ == end_) return false;
    switch (*p_) {
      case '{':
        return object(depth);
      case '[':
        return array(depth);
      case '"':
        return string(false);
      case 't':
        if (!literal("true")) return false;
        st_.push_bool(true);
        return true;
      case 'f':
        if (!literal("false")) return false;
        st_.push_bool(false);
        return true;
      case 'n':
        return null();
      default:
        return number();
    }
  }

  // Reads the literal null without pushing it.
  bool null() {
    if (!literal("null")) return false;
    st_.push_null();
    return true;
  }

  bool object(int depth) {
    if (depth <= 0) return false;
    ++p_;  // '{'
    skipSpace();
    std::size_t n = 0;
    if (peek('}')) {
      ++p_;
      st_.push_object(0);
      return true;
    }
    for (;;) {
      if (!peek('"') || !string(true)) return false;
      skipSpace();
      if (!peek(':')) return false;
      ++p_;
      skipSpace();
      if (!value(depth - 1)) return false;
      ++n;
      skipSpace();
      if (peek(',')) {
        ++p_;
        skipSpace();
        continue;
      }
      if (!peek('}')) return false;
      ++p_;
      st_.push_object(n);
      return true;
    }
  }

 private:
  bool array(int depth) {
    if (depth <= 0) return false;
    ++p_;  // '['
    skipSpace();
    std::size_t n = 0;
    if (peek(']')) {
      ++p_;
      st_.push_array(0);
      return true;
    }
    for (;;) {
      if (!value(depth - 1)) return false;
      ++n;
      skipSpace();
      if (peek(',')) {
        ++p_;
        skipSpace();
        continue;
      }
      if (!peek(']')) return false;
      ++p_;
      st_.push_array(n);
      return true;
    }
  }

  bool literal(std::string_view word) {
    if (static_cast<std::size_t>(end_ - p_) < word.size() ||
        std::memcmp(p_, word.data(), word.size()) != 0) {
      return false;
    }
    p_ += word.size();
    return true;
  }

  // Reads a string (or a member name when key is set) starting at its quote.
  // Plain runs go to the stack as they are; escapes, and bytes that begin no
  // well-formed UTF-8 sequence, go as the characters they stand for.
  bool string(bool key) {
    ++p_;  // opening quote
    const char* run = p_;
    auto flush = [&] {
      if (p_ != run) st_.push_chars({run, static_cast<std::size_t>(p_ - run)});
    };
    for (;;) {
      while (p_ != end_ && kPlain[static_cast<unsigned char>(*p_)]) ++p_;
      if (p_ == end_) return false;
      const auto c = static_cast<unsigned char>(*p_);
      if (c == '"') {
        const std::string_view last(run, static_cast<std::size_t>(p_ - run));
        ++p_;
        if (key) {
          st_.push_key(last);
        } else {
          st_.push_string(last);
        }
        return true;
      }
      if (c < 0x20) return false;  // control characters must be escaped
      if (c == '\\') {
        flush();
        if (!escape()) return false;
        run = p_;
        continue;
      }
      // c >= 0x80
      const std::size_t len =
          http::utf8SequenceLength(std::string_view(p_, static_cast<std::size_t>(end_ - p_)));
      if (len > 0) {
        p_ += len;
        continue;
      }
      flush();
      st_.push_chars(kReplacement);
      ++p_;
      run = p_;
    }
  }

  // Reads four hex digits at p_.
  std::optional<std::uint32_t> hex4() {
    if (end_ - p_ < 4) return std::nullopt;
    std::uint32_t v = 0;
    for (int i = 0; i < 4; ++i) {
      const int h = hexValue(p_[i]);
      if (h < 0) return std::nullopt;
      v = v << 4 | static_cast<std::uint32_t>(h);
    }
    p_ += 4;
    return v;
  }

  // Reads the escape at p_ (a backslash) and pushes what it stands for.
  bool escape() {
    ++p_;
    if (p_ == end_) return false;
    const char c = *p_++;
    char simple = 0;
    switch (c) {
      case '"':
      case '\\':
      case '/':
        simple = c;
        break;
      case 'b':
        simple = '\b';
        break;
      case 'f':
        simple = '\f';
        break;
      case 'n':
        simple = '\n';
        break;
      case 'r':
        simple = '\r';
        break;
      case 't':
        simple = '\t';
        break;
      case 'u':
        break;
      default:
        return false;
    }
    if (simple != 0) {
      st_.push_chars({&simple, 1});
      return true;
    }
    const auto unit = hex4();
    if (!unit) return false;
    std::uint32_t cp = *unit;
    if (cp >= 0xD800 && cp <= 0xDFFF) {
      // A high surrogate pairs with an immediately following low one; any
      // other surrogate stands alone and is read as U+FFFD.
      cp = 0xFFFD;
      if (*unit <= 0xDBFF && end_ - p_ >= 6 && p_[0] == '\\' && p_[1] == 'u') {
        const char* save = p_;
        p_ += 2;
        const auto low = hex4();
        if (low && *low >= 0xDC00 && *low <= 0xDFFF) {
          cp = 0x10000 + ((*unit - 0xD800) << 10) + (*low - 0xDC00);
        } else {
          p_ = save;
        }
      }
    }
    char utf8[4];
    st_.push_chars({utf8, encodeUtf8(cp, utf8)});
    return true;
  }

  bool number() {
    const char* const start = p_;
    const bool negative = peek('-');
    if (negative) ++p_;
    const char* const intBegin = p_;
    if (peek('0')) {
      ++p_;
    } else if (p_ != end_ && *p_ >= '1' && *p_ <= '9') {
      while (p_ != end_ && isDigit(*p_)) ++p_;
    } else {
      return false;
    }
    const char* const intEnd = p_;
    const char* fracBegin = p_;
    const char* fracEnd = p_;
    if (peek('.')) {
      ++p_;
      fracBegin = p_;
      while (p_ != end_ && isDigit(*p_)) ++p_;
      fracEnd = p_;
      if (fracBegin == fracEnd) return false;
    }
    std::int64_t exponent = 0;
    if (peek('e') || peek('E')) {
      ++p_;
      bool negativeExponent = false;
      if (peek('+') || peek('-')) negativeExponent = *p_++ == '-';
      if (p_ == end_ || !isDigit(*p_)) return false;
      // Saturates: far beyond any double's range, the exact size is moot.
      for (; p_ != end_ && isDigit(*p_); ++p_) {
        if (exponent < 1'000'000'000) exponent = exponent * 10 + (*p_ - '0');
      }
      if (negativeExponent) exponent = -exponent;
    }

    // Integers of up to 15 digits are exact in a double: skip the general path.
    const auto intDigits = static_cast<std::size_t>(intEnd - intBegin);
    if (fracBegin == fracEnd && p_ == intEnd && intDigits <= 15) {
      std::uint64_t v = 0;
      for (const char* q = intBegin; q != intEnd; ++q) v = v * 10 + static_cast<unsigned>(*q - '0');
      const double d = static_cast<double>(v);
      st_.push_double(negative ? -d : d);
      return true;
    }

    double d = 0;
    const auto [ptr, ec] = std::from_chars(start, p_, d);
    if (ec == std::errc::result_out_of_range) {
      // Out of range is either beyond the largest double or below the
      // smallest: tell them apart by the decimal exponent of the leading digit.
      std::int64_t magnitude = exponent;
      if (!(intDigits == 1 && *intBegin == '0')) {
        magnitude += static_cast<std::int64_t>(intDigits);
      } else {
        const char* q = fracBegin;
        while (q != fracEnd && *q == '0') ++q;
        magnitude -= q - fracBegin;
      }
      if (magnitude > 0) return false;  // too large for a double
      d = negative ? -0.0 : 0.0;
    } else if (ec != std::errc() || ptr != p_) {
      return false;
    }
    st_.push_double(d);
    return true;
  }

  const char* p_;
  const char* const end_;
  json::value_stack& st_;
};

// Builds one document's values on the token's arena, with the stack's own
// scratch space on the C++ stack while the document is small.
class DocumentBuilder {
 public:
  explicit DocumentBuilder(json::storage_ptr arena)
      : arena_(std::move(arena)), stack_(json::storage_ptr(), scratch_, sizeof scratch_) {}

  // A JSON object followed by nothing but whitespace.
  bool header(std::string_view text, json::object& out) {
    stack_.reset(arena_);
    JsonReader reader(text, stack_);
    reader.skipSpace();
    if (!reader.peek('{') || !reader.object(kMaxDepth)) return false;
    reader.skipSpace();
    if (!reader.atEnd()) return false;
    json::value v = stack_.release();
    out = std::move(v.get_object());
    return true;
  }

  // The first JSON value must be an object or null (empty claims); whatever
  // follows it is not read.
  bool claims(std::string_view text, json::object& out) {
    stack_.reset(arena_);
    JsonReader reader(text, stack_);
    reader.skipSpace();
    if (reader.peek('n')) {
      if (!reader.null()) return false;
      out.clear();
      return true;
    }
    if (!reader.peek('{') || !reader.object(kMaxDepth)) return false;
    json::value v = stack_.release();
    out = std::move(v.get_object());
    return true;
  }

 private:
  json::storage_ptr arena_;
  alignas(std::max_align_t) unsigned char scratch_[1024];
  json::value_stack stack_;
};

// Room for decoded segments: on the C++ stack for ordinary tokens, on the heap
// for larger ones.
class SegmentBuffer {
 public:
  explicit SegmentBuffer(std::size_t size) {
    if (size > sizeof inline_) {
      heap_ = std::make_unique<unsigned char[]>(size);
      data_ = heap_.get();
    }
  }
  unsigned char* data() { return data_; }

 private:
  unsigned char inline_[512];
  std::unique_ptr<unsigned char[]> heap_;
  unsigned char* data_ = inline_;
};

std::optional<Algorithm> knownAlgorithm(const json::object& header) {
  const json::value* alg = header.if_contains("alg");
  if (alg == nullptr || !alg->is_string()) return std::nullopt;
  const std::string_view name = alg->get_string();
  for (const Algorithm a : {Algorithm::HS256, Algorithm::HS384, Algorithm::HS512}) {
    if (name == algorithmName(a)) return a;
  }
  return std::nullopt;
}

// A time claim as whole seconds, or nullopt when it is to be ignored: not a
// number, or truncating to zero.
std::optional<std::int64_t> timeClaim(const json::value& v) {
  double d = 0;
  if (v.is_double()) {
    d = v.get_double();
  } else if (v.is_int64()) {
    d = static_cast<double>(v.get_int64());
  } else if (v.is_uint64()) {
    d = static_cast<double>(v.get_uint64());
  } else {
    return std::nullopt;
  }
  const std::int64_t t = truncateToInt64(d);
  if (t == 0) return std::nullopt;
  return t;
}

// Checks exp, iat and nbf (each at most once in an object) and returns the
// first of them, in that order, that fails.
std::optional<TokenFailure> checkTimeClaims(const json::object& claims, std::int64_t now) {
  bool expired = false, early = false, notYet = false;
  for (const auto& member : claims) {
    const std::string_view key = member.key();
    if (key.size() != 3) continue;
    if (key == "exp") {
      if (const auto t = timeClaim(member.value())) expired = !(now <= *t);
    } else if (key == "iat") {
      if (const auto t = timeClaim(member.value())) early = !(now >= *t);
    } else if (key == "nbf") {
      if (const auto t = timeClaim(member.value())) notYet = !(now >= *t);
    }
  }
  if (expired) return TokenFailure::Expired;
  if (early) return TokenFailure::IssuedInFuture;
  if (notYet) return TokenFailure::NotYetValid;
  return std::nullopt;
}

TokenRejection reject(TokenFailure failure) {
  return TokenRejection{failure, std::string(describe(failure))};
}

}  // namespace

// ---------------------------------------------------------------------------
// Verifying

std::string_view describe(TokenFailure failure) {
  switch (failure) {
    case TokenFailure::Segments:
      return "token does not have three segments";
    case TokenFailure::HeaderEncoding:
      return "header segment is not base64url";
    case TokenFailure::HeaderJson:
      return "header is not a JSON object";
    case TokenFailure::ClaimsEncoding:
      return "claims segment is not base64url";
    case TokenFailure::ClaimsJson:
      return "claims are not a JSON object";
    case TokenFailure::Algorithm:
      return "unknown or missing signing algorithm";
    case TokenFailure::KeyRefused:
      return "no key for the token";
    case TokenFailure::Expired:
      return "token is expired";
    case TokenFailure::IssuedInFuture:
      return "token used before issued";
    case TokenFailure::NotYetValid:
      return "token is not valid yet";
    case TokenFailure::Signature:
      return "signature is invalid";
  }
  return "token is invalid";
}

std::variant<ParsedToken, TokenRejection> verifyToken(std::string_view token,
                                                      const KeySelector& selectKey,
                                                      std::int64_t nowUnixSeconds) {
  const std::size_t firstDot = token.find('.');
  if (firstDot == std::string_view::npos) return reject(TokenFailure::Segments);
  const std::size_t secondDot = token.find('.', firstDot + 1);
  if (secondDot == std::string_view::npos ||
      token.find('.', secondDot + 1) != std::string_view::npos) {
    return reject(TokenFailure::Segments);
  }
  const std::string_view headerSegment = token.substr(0, firstDot);
  const std::string_view claimsSegment = token.substr(firstDot + 1, secondDot - firstDot - 1);
  const std::string_view signatureSegment = token.substr(secondDot + 1);

  // Where an exception (memory exhaustion) would leave the procedure.
  TokenFailure step = TokenFailure::HeaderJson;
  try {
    SegmentBuffer decoded(
        base64urlMaxDecodedSize(std::max(headerSegment.size(), claimsSegment.size())));
    auto text = [&](std::size_t n) {
      return std::string_view(reinterpret_cast<const char*>(decoded.data()), n);
    };
    ParsedToken parsed(std::unique_ptr<TokenArena, TokenArenaDeleter>(new TokenArena));
    DocumentBuilder builder(parsed.header.storage());

    const auto headerSize = base64urlDecode(headerSegment, decoded.data());
    if (!headerSize) return reject(TokenFailure::HeaderEncoding);
    if (!builder.header(text(*headerSize), parsed.header)) return reject(TokenFailure::HeaderJson);

    step = TokenFailure::ClaimsJson;
    const auto claimsSize = base64urlDecode(claimsSegment, decoded.data());
    if (!claimsSize) return reject(TokenFailure::ClaimsEncoding);
    if (!builder.claims(text(*claimsSize), parsed.claims)) return reject(TokenFailure::ClaimsJson);

    const auto algorithm = knownAlgorithm(parsed.header);
    if (!algorithm) return reject(TokenFailure::Algorithm);
    parsed.algorithm = *algorithm;

    step = TokenFailure::KeyRefused;
    if (!selectKey) return reject(TokenFailure::KeyRefused);
    auto selected = selectKey(std::as_const(parsed));
    if (auto* refusal = std::get_if<KeyRefusal>(&selected)) {
      return TokenRejection{TokenFailure::KeyRefused, std::move(refusal->reason)};
    }
    const HmacKey* key = std::get<const HmacKey*>(selected);
    if (key == nullptr) return reject(TokenFailure::KeyRefused);

    // Both the time claims and the signature are checked, whatever the first
    // of them finds.
    step = TokenFailure::Signature;
    const std::optional<TokenFailure> timeFailure = checkTimeClaims(parsed.claims, nowUnixSeconds);

    Mac mac;
    bool signatureOk = key->sign(*algorithm, token.substr(0, secondDot), mac);
    std::array<unsigned char, Mac::kMaxSize> signature;
    const auto signatureSize = base64urlDecodedSize(signatureSegment);
    signatureOk = signatureOk && signatureSize && *signatureSize == mac.size &&
                  base64urlDecode(signatureSegment, signature.data()) &&
                  CRYPTO_memcmp(signature.data(), mac.bytes.data(), mac.size) == 0;
    if (!signatureOk) return reject(TokenFailure::Signature);
    if (timeFailure) return reject(*timeFailure);
    return parsed;
  } catch (const std::exception&) {
    // Out of memory: no reason text, since making one could fail as well.
    return TokenRejection{step, {}};
  }
}

}  // namespace latchkey
