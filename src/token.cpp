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
#include "http/json.hpp"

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

namespace {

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
    http::JsonDocumentReader reader(parsed.header.storage());

    const auto headerSize = base64urlDecode(headerSegment, decoded.data());
    if (!headerSize) return reject(TokenFailure::HeaderEncoding);
    if (!reader.object(text(*headerSize), parsed.header)) return reject(TokenFailure::HeaderJson);

    step = TokenFailure::ClaimsJson;
    const auto claimsSize = base64urlDecode(claimsSegment, decoded.data());
    if (!claimsSize) return reject(TokenFailure::ClaimsEncoding);
    if (!reader.objectOrNull(text(*claimsSize), parsed.claims))
      return reject(TokenFailure::ClaimsJson);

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
