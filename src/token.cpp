#include "token.hpp"

#include <openssl/crypto.h>
#include <boost/json/value.hpp>

#include <algorithm>
#include <array>
#include <charconv>
#include <cstring>
#include <limits>
#include <memory>
#include <optional>
#include <string>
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

// The header of every issued token, {"alg":"HS256","typ":"JWT"}, as its segment.
constexpr std::string_view kHeaderSegment = "eyJhbGciOiJIUzI1NiIsInR5cCI6IkpXVCJ9";

// The claims texts of the issued tokens around their expiry, members in
// ascending name order as compact JSON.
constexpr std::string_view kAccessClaimsPrefix = R"({"admin":true,"exp":)";
constexpr std::string_view kAccessClaimsSuffix = R"(,"name":"Jon Doe","sub":1})";
constexpr std::string_view kRefreshClaimsPrefix = R"({"exp":)";
constexpr std::string_view kRefreshClaimsSuffix = R"(,"sub":1})";
// The same with the subject as a string.
constexpr std::string_view kAccessClaimsStringSuffix = R"(,"name":"Jon Doe","sub":"1"})";
constexpr std::string_view kRefreshClaimsStringSuffix = R"(,"sub":"1"})";

// Large enough for either claims text with any int64 expiry.
constexpr std::size_t kMaxClaimsText = 96;

// The longest key id a header carries: a key fingerprint's 16 hex digits.
constexpr std::size_t kMaxKeyId = 16;
// The header with the longest key id, encoded.
constexpr std::size_t kMaxHeaderSegment = base64urlEncodedSize(
    std::string_view(R"({"alg":"HS256","kid":"","typ":"JWT"})").size() + kMaxKeyId);
static_assert(kMaxHeaderSegment + 1 + base64urlEncodedSize(kAccessClaimsPrefix.size()) <= 128 &&
              kAccessClaimsPrefix.size() >= kRefreshClaimsPrefix.size());

static_assert(kMaxHeaderSegment + 1 + base64urlEncodedSize(kMaxClaimsText) + 1 +
                  base64urlEncodedSize(32) <=
              TokenText::kMaxSize);

// The header segment of a token with the key id `kid`, or with none.
std::string headerSegment(std::string_view kid) {
  if (kid.empty()) return std::string(kHeaderSegment);
  kid = kid.substr(0, kMaxKeyId);
  const std::string header = R"({"alg":"HS256","kid":")" + std::string(kid) + R"(","typ":"JWT"})";
  std::string segment(base64urlEncodedSize(header.size()), '\0');
  segment.resize(
      static_cast<std::size_t>(base64urlEncode(header, segment.data()) - segment.data()));
  return segment;
}

template <class Start>
Start fixedStart(std::string_view header, std::string_view claimsPrefix) {
  Start start;
  char* p = start.chars.data();
  for (const char c : header) *p++ = c;
  *p++ = '.';
  start.claimsBytes = claimsPrefix.size() / 3 * 3;
  p = base64urlEncode(claimsPrefix.substr(0, start.claimsBytes), p);
  start.size = static_cast<std::size_t>(p - start.chars.data());
  return start;
}

// The issued header with a fingerprint, {"alg":"HS256","kid":"<16 hex
// digits>","typ":"JWT"}, as its segment: the encoding of its first 21 bytes,
// 24 characters that encode the 18 bytes from the kid's opening quote to its
// closing one, and the encoding of the last 13 bytes.
constexpr std::string_view kKidHeaderStart = R"({"alg":"HS256","kid":)";
constexpr std::string_view kKidHeaderEnd = R"(,"typ":"JWT"})";
constexpr std::string_view kKidSegmentStart = "eyJhbGciOiJIUzI1NiIsImtpZCI6";
constexpr std::string_view kKidSegmentEnd = "LCJ0eXAiOiJKV1QifQ";
constexpr std::size_t kKidMiddleBytes = kMaxKeyId + 2;
constexpr std::size_t kKidMiddleChars = kKidMiddleBytes / 3 * 4;
static_assert(kKidHeaderStart.size() % 3 == 0 && kKidMiddleBytes % 3 == 0);

// Whether `segment` is the encoding of `text`.
constexpr bool encodes(std::string_view segment, std::string_view text) {
  std::array<char, 32> chars{};
  const char* end = base64urlEncode(text, chars.data());
  return std::string_view(chars.data(), static_cast<std::size_t>(end - chars.data())) == segment;
}
static_assert(encodes(kKidSegmentStart, kKidHeaderStart) && encodes(kKidSegmentEnd, kKidHeaderEnd));

// The bytes a fingerprint is written in: the lower-case hex digits.
constexpr std::array<bool, 256> kFingerprintDigit = [] {
  std::array<bool, 256> t{};
  for (const char c : std::string_view("0123456789abcdef")) t[static_cast<unsigned char>(c)] = true;
  return t;
}();

// The key id of a header segment that is exactly an issued one with a
// fingerprint, decoded into `middle`; nothing for any other segment. Only the
// characters that hold the key id are decoded, as the six whole groups they
// are, and the rest is compared as text; the digits are looked up in a table,
// without a branch per byte. callgrind, GET /private with
// TOKEN_KEY_ID=fingerprint: 18,090 instructions with the general decoder and
// a range check per digit, 17,971 this way.
std::optional<std::string_view> issuedKeyId(std::string_view segment,
                                            std::array<unsigned char, kKidMiddleBytes>& middle) {
  if (segment.size() != kKidSegmentStart.size() + kKidMiddleChars + kKidSegmentEnd.size() ||
      !segment.starts_with(kKidSegmentStart) || !segment.ends_with(kKidSegmentEnd) ||
      !base64urlDecodeGroups(segment.data() + kKidSegmentStart.size(), kKidMiddleChars / 4,
                             middle.data()))
    return std::nullopt;
  bool digits = middle.front() == '"' && middle.back() == '"';
  for (std::size_t i = 1; i <= kMaxKeyId; ++i) digits &= kFingerprintDigit[middle[i]];
  if (!digits) return std::nullopt;
  return std::string_view(reinterpret_cast<const char*>(middle.data()) + 1, kMaxKeyId);
}

// The values of an issued header, with the key id `kid` or without one.
void issuedHeaderValues(std::optional<std::string_view> kid, json::object& header) {
  header.reserve(kid ? 3 : 2);
  header.emplace("alg", "HS256");
  if (kid) header.emplace("kid", *kid);
  header.emplace("typ", "JWT");
}

// Writes header.claims.signature for a claims text that begins with the
// bytes `start` holds encoded, signed with HS256.
template <class Start>
bool signedToken(const HmacKey& key, const Start& start, std::string_view claims,
                 TokenText& token) {
  char* p = token.chars.data();
  std::memcpy(p, start.chars.data(), start.size);
  p += start.size;
  p = base64urlEncode(claims.substr(start.claimsBytes), p);
  Mac mac;
  if (!key.sign(Algorithm::HS256, std::string_view(token.chars.data(), p - token.chars.data()),
                mac))
    return false;
  *p++ = '.';
  p = base64urlEncode(mac.view(), p);
  token.size = static_cast<std::size_t>(p - token.chars.data());
  return true;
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

TokenIssuer::TokenIssuer(const HmacKey& key, Clock clock, TokenLifetimes lifetimes, Subject subject,
                         std::string_view keyId)
    : key_(key),
      clock_(std::move(clock)),
      lifetimes_(lifetimes),
      accessSuffix_(subject == Subject::String ? kAccessClaimsStringSuffix : kAccessClaimsSuffix),
      refreshSuffix_(subject == Subject::String ? kRefreshClaimsStringSuffix
                                                : kRefreshClaimsSuffix),
      accessStart_(fixedStart<FixedStart>(headerSegment(keyId), kAccessClaimsPrefix)),
      refreshStart_(fixedStart<FixedStart>(headerSegment(keyId), kRefreshClaimsPrefix)) {}

HmacKey tokenKey(std::string_view keyBytes, std::string_view keyId) {
  const std::string plain = headerSegment({}) + '.';
  if (keyId.empty()) return HmacKey(keyBytes, {plain});
  return HmacKey(keyBytes, {plain, headerSegment(keyId) + '.'});
}

http::Outcome TokenIssuer::generateTokenPair(TokenPair& pair) const {
  std::array<char, kMaxClaimsText> buf;
  const std::int64_t accessExp = unixSeconds(clock_()) + lifetimes_.access;
  if (!signedToken(key_, accessStart_,
                   claimsText(buf, kAccessClaimsPrefix, accessExp, accessSuffix_),
                   pair.access_token))
    return http::InternalError{"token signing failed"};

  const std::int64_t refreshExp = unixSeconds(clock_()) + lifetimes_.refresh;
  if (!signedToken(key_, refreshStart_,
                   claimsText(buf, kRefreshClaimsPrefix, refreshExp, refreshSuffix_),
                   pair.refresh_token))
    return http::InternalError{"token signing failed"};
  return {};
}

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

// The algorithm an "alg" member names, if it is a string naming a known one.
std::optional<Algorithm> knownAlgorithm(const http::ScannedString& alg) {
  if (!alg.found) return std::nullopt;
  for (const Algorithm a : {Algorithm::HS256, Algorithm::HS384, Algorithm::HS512}) {
    if (alg.view() == algorithmName(a)) return a;
  }
  return std::nullopt;
}

// Whether `signature` (of the algorithm's MAC size) is the MAC, under `key`,
// of the signing input. Compared in constant time: how long it takes says
// nothing of where a guess first differs.
bool macMatches(const HmacKey& key, Algorithm algorithm, std::string_view signingInput,
                const unsigned char* signature) {
  Mac mac;
  return key.sign(algorithm, signingInput, mac) &&
         CRYPTO_memcmp(signature, mac.bytes.data(), mac.size) == 0;
}

// Whether the signature segment is the MAC of the signing input (the first
// two segments as received) under the first key, or else under the second.
// The second MAC is computed only for a token that the first key refuses, so
// a token under the first costs what it would with that key alone. A token
// with a key id (`hinted`) whose header is the one the second key issues is
// tried under the second key first, for the same reason; the verdict is the
// same either way.
bool signatureMatches(const TokenKeys& keys, Algorithm algorithm, std::string_view signingInput,
                      std::string_view signatureSegment, bool hinted) {
  // A segment that is no MAC of the algorithm's size costs no MAC at all.
  std::array<unsigned char, Mac::kMaxSize> signature;
  const auto size = base64urlDecodedSize(signatureSegment);
  if (!size || *size != macSize(algorithm) || !base64urlDecode(signatureSegment, signature.data()))
    return false;
  const HmacKey* first = keys.first;
  const HmacKey* second = keys.second;
  if (hinted && second != nullptr && second->prepared(signingInput)) std::swap(first, second);
  if (macMatches(*first, algorithm, signingInput, signature.data())) return true;
  return second != nullptr && macMatches(*second, algorithm, signingInput, signature.data());
}

// The plain decimal integer that text is, of 1 to 15 digits without a
// leading zero (a double holds each exactly), or nullopt.
std::optional<double> plainInteger(std::string_view text) {
  if (text.empty() || text.size() > 15 || (text[0] == '0' && text.size() > 1)) return std::nullopt;
  std::int64_t n = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    n = n * 10 + (c - '0');
  }
  return static_cast<double>(n);
}

// The claims text's end after the expiry when it is one the issuer writes,
// and whether its subject is the string; nothing for any other text.
std::optional<std::pair<std::size_t, bool>> issuedSuffix(std::string_view text, bool access) {
  const std::string_view number = access ? kAccessClaimsSuffix : kRefreshClaimsSuffix;
  const std::string_view string = access ? kAccessClaimsStringSuffix : kRefreshClaimsStringSuffix;
  if (text.ends_with(number)) return std::pair{number.size(), false};
  if (text.ends_with(string)) return std::pair{string.size(), true};
  return std::nullopt;
}

// Reads claims that are exactly the text of an issued access or refresh token
// (an expiry of up to 15 digits, the subject either the number or the string)
// into values, as the general reader would read them: the same members in the
// same order, every number a double. Any other text, even one that differs by
// a blank, is left to the general reader; false then, and `claims` is
// untouched.
// It pays: without it callgrind counts 10% more instructions per GET /private
// (20,506 against 18,594) and 3.4% more per POST /token (38,971 against 37,707).
bool readIssuedClaims(std::string_view text, json::object& claims) {
  const bool access = text.starts_with(kAccessClaimsPrefix);
  if (!access && !text.starts_with(kRefreshClaimsPrefix)) return false;
  const auto suffix = issuedSuffix(text, access);
  if (!suffix) return false;
  const std::size_t prefix = access ? kAccessClaimsPrefix.size() : kRefreshClaimsPrefix.size();
  if (text.size() <= prefix + suffix->first) return false;
  const auto exp = plainInteger(text.substr(prefix, text.size() - prefix - suffix->first));
  if (!exp) return false;
  if (access) {
    claims.reserve(4);
    claims.emplace("admin", true);
    claims.emplace("exp", *exp);
    claims.emplace("name", "Jon Doe");
  } else {
    claims.reserve(2);
    claims.emplace("exp", *exp);
  }
  // The string "1" fits the string's own room: an empty string with one
  // character pushed skips the literal's length and the assignment's checks.
  // callgrind, GET /private with TOKEN_SUBJECT=string: 17,189 instructions
  // with the string built from "1", 17,128 this way.
  if (suffix->second)
    claims.emplace("sub", json::string_kind).first->value().get_string().push_back('1');
  else
    claims.emplace("sub", 1.0);
  return true;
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

// a - b and a + b, held at the ends of the int64 range instead of wrapping.
std::int64_t saturatingSub(std::int64_t a, std::int64_t b) {
  std::int64_t r = 0;
  return __builtin_sub_overflow(a, b, &r) ? std::numeric_limits<std::int64_t>::min() : r;
}
std::int64_t saturatingAdd(std::int64_t a, std::int64_t b) {
  std::int64_t r = 0;
  return __builtin_add_overflow(a, b, &r) ? std::numeric_limits<std::int64_t>::max() : r;
}

// Checks exp, iat and nbf (each at most once in an object) and returns the
// first of them, in that order, that fails. Each may be `leeway` seconds past
// its edge: exp that long ago, iat and nbf that far ahead.
std::optional<TokenFailure> checkTimeClaims(const json::object& claims, std::int64_t now,
                                            std::int64_t leeway) {
  const std::int64_t earliest = saturatingSub(now, leeway);
  const std::int64_t latest = saturatingAdd(now, leeway);
  bool expired = false, early = false, notYet = false;
  for (const auto& member : claims) {
    const std::string_view key = member.key();
    if (key.size() != 3) continue;
    if (key == "exp") {
      if (const auto t = timeClaim(member.value())) expired = !(earliest <= *t);
    } else if (key == "iat") {
      if (const auto t = timeClaim(member.value())) early = !(latest >= *t);
    } else if (key == "nbf") {
      if (const auto t = timeClaim(member.value())) notYet = !(latest >= *t);
    }
  }
  if (expired) return TokenFailure::Expired;
  if (early) return TokenFailure::IssuedInFuture;
  if (notYet) return TokenFailure::NotYetValid;
  return std::nullopt;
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

namespace {

// A token's three segments, and the signed input: header and claims with the dot between.
struct Segments {
  std::string_view header, claims, signature, signedInput;
};

// 1. Three segments. Splitting first bounds every later step by the text's
// own size; a fourth segment is refused, never ignored, so that nothing can
// ride along outside the signed input.
std::optional<Segments> splitSegments(std::string_view token) {
  const std::size_t firstDot = token.find('.');
  if (firstDot == std::string_view::npos) return std::nullopt;
  const std::size_t secondDot = token.find('.', firstDot + 1);
  if (secondDot == std::string_view::npos ||
      token.find('.', secondDot + 1) != std::string_view::npos) {
    return std::nullopt;
  }
  return Segments{token.substr(0, firstDot), token.substr(firstDot + 1, secondDot - firstDot - 1),
                  token.substr(secondDot + 1), token.substr(0, secondDot)};
}

}  // namespace

std::variant<ParsedToken, TokenFailure> verifyToken(std::string_view token,
                                                    const KeySelector& selectKey,
                                                    std::int64_t nowUnixSeconds,
                                                    json::storage_ptr storage,
                                                    std::int64_t leewaySeconds) {
  const std::optional<Segments> segments = splitSegments(token);
  if (!segments) return TokenFailure::Segments;
  const std::string_view headerSegment = segments->header;
  const std::string_view claimsSegment = segments->claims;

  // The decoded header, and once it is read into values the decoded claims.
  SegmentBuffer decoded(
      base64urlMaxDecodedSize(std::max(headerSegment.size(), claimsSegment.size())));
  auto text = [&](std::size_t n) {
    return std::string_view(reinterpret_cast<const char*>(decoded.data()), n);
  };

  // 2-4. The header: base64url, one JSON object, and an "alg" naming a known
  // algorithm. The algorithm must come from the header before any key is
  // chosen, and only a known HMAC passes: "none" or a public-key name can
  // never make the selector's secret act as something else. The header is only
  // scanned here, for its grammar and "alg", so that an unauthenticated one
  // costs no values. The issued headers' segments name HS256 as they are: the
  // plain one needs no decoding, one with a key id its kid's characters only.
  const bool issuedHeader = headerSegment == kHeaderSegment;
  std::array<unsigned char, kKidMiddleBytes> kidBytes;
  const std::optional<std::string_view> issuedKid =
      issuedHeader ? std::nullopt : issuedKeyId(headerSegment, kidBytes);
  std::size_t headerSize = 0;
  Algorithm algorithm = Algorithm::HS256;
  if (!issuedHeader && !issuedKid) {
    const auto size = base64urlDecode(headerSegment, decoded.data());
    if (!size) return TokenFailure::HeaderEncoding;
    headerSize = *size;
    http::ScannedString alg;
    if (!http::scanJsonObject(text(headerSize), "alg", alg)) return TokenFailure::HeaderJson;
    const auto known = knownAlgorithm(alg);
    if (!known) return TokenFailure::Algorithm;
    algorithm = *known;
  }

  // 5. The keys: the caller's rule for this algorithm. A refusal ends here,
  // before any MAC is computed, so a caller that allows one algorithm is
  // never made to check another.
  const TokenKeys keys = selectKey ? selectKey(algorithm) : TokenKeys{};
  if (keys.first == nullptr) return TokenFailure::KeyRefused;

  // 6. The signature, before anything is read into values. Up to here the
  // token has cost what it is: its decoded header and a scan of it. Its
  // claims are not even decoded before the MAC shows that the key's holder
  // wrote them: unauthenticated claims could hold hundreds of thousands of
  // values, each costing several times its bytes, for as long as the request
  // lasts.
  const bool hinted = issuedKid.has_value();
  if (!signatureMatches(keys, algorithm, segments->signedInput, segments->signature, hinted))
    return TokenFailure::Signature;

  // 7-8. Header and claims into values, now that the key's holder wrote them.
  // The claims are the first JSON value, an object or null; a text that is
  // not one fails even when signed, since no claim could be read from it.
  ParsedToken parsed{json::object(storage), json::object(storage), algorithm};
  std::optional<http::JsonDocumentReader> reader;
  // Any other header the scan above has accepted reads the same way.
  if (issuedHeader || issuedKid)
    issuedHeaderValues(issuedKid, parsed.header);
  else if (!reader.emplace(storage).object(text(headerSize), parsed.header))
    return TokenFailure::HeaderJson;
  const auto claimsSize = base64urlDecode(claimsSegment, decoded.data());
  if (!claimsSize) return TokenFailure::ClaimsEncoding;
  if (!readIssuedClaims(text(*claimsSize), parsed.claims)) {
    if (!reader) reader.emplace(storage);
    if (!reader->objectOrNull(text(*claimsSize), parsed.claims)) return TokenFailure::ClaimsJson;
  }

  // 9. The time claims, last: they mean something only in claims that the
  // signature vouches for.
  if (const auto timeFailure = checkTimeClaims(parsed.claims, nowUnixSeconds, leewaySeconds))
    return *timeFailure;
  return parsed;
}

}  // namespace latchkey
