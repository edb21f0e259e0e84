// Test-side token crafting, made with OpenSSL directly so that it shares no
// code with what it tests: any header and claims bytes, signed with any HMAC.
// Also the pair as a client reads it, and the one token per verifier outcome
// that the endpoints' tests map to their answers.
#pragma once

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "hmac.hpp"
#include "token.hpp"

namespace latchkey::testing {

// A token pair as its two texts, as a client reads them from an answer. Inside
// the tests' namespace this name stands for it rather than for the issuer's
// pair of fixed buffers.
struct TokenPair {
  std::string access_token;
  std::string refresh_token;
};

// A new pair from the issuer, as texts; a signing failure fails the test.
inline TokenPair issuePair(const TokenIssuer& issuer) {
  latchkey::TokenPair pair;
  EXPECT_FALSE(issuer.generateTokenPair(pair).failed());
  return {std::string(pair.access_token.view()), std::string(pair.refresh_token.view())};
}

// Unpadded base64url.
inline std::string b64url(std::string_view bytes) {
  std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(bytes.data()),
                                static_cast<int>(bytes.size()));
  out.resize(static_cast<std::size_t>(n));
  while (!out.empty() && out.back() == '=') out.pop_back();
  for (char& c : out) c = c == '+' ? '-' : c == '/' ? '_' : c;
  return out;
}

// Decodes unpadded base64url (well-formed input only).
inline std::string b64urlDecode(std::string_view text) {
  std::string padded(text);
  for (char& c : padded) c = c == '-' ? '+' : c == '_' ? '/' : c;
  while (padded.size() % 4 != 0) padded.push_back('=');
  std::string out(padded.size() / 4 * 3, '\0');
  const int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(padded.data()),
                                static_cast<int>(padded.size()));
  if (n < 0) return {};
  std::size_t size = static_cast<std::size_t>(n);
  // EVP_DecodeBlock counts the bytes that padding stands for.
  for (std::size_t i = padded.size(); i > 0 && padded[i - 1] == '='; --i) --size;
  out.resize(size);
  return out;
}

inline const EVP_MD* digestOf(Algorithm alg) {
  switch (alg) {
    case Algorithm::HS384:
      return EVP_sha384();
    case Algorithm::HS512:
      return EVP_sha512();
    default:
      return EVP_sha256();
  }
}

// The raw MAC of data.
inline std::string hmac(Algorithm alg, std::string_view key, std::string_view data) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  HMAC(digestOf(alg), key.data(), static_cast<int>(key.size()),
       reinterpret_cast<const unsigned char*>(data.data()), data.size(), out, &len);
  return std::string(reinterpret_cast<const char*>(out), len);
}

// The signature segment for a signing input.
inline std::string sign(std::string_view input, std::string_view key,
                        Algorithm alg = Algorithm::HS256) {
  return b64url(hmac(alg, key, input));
}

// Signs the two segments exactly as given.
inline std::string signSegments(std::string_view headerSegment, std::string_view claimsSegment,
                                std::string_view key, Algorithm alg = Algorithm::HS256) {
  std::string input = std::string(headerSegment) + "." + std::string(claimsSegment);
  return input + "." + sign(input, key, alg);
}

// A token of exactly these header and claims bytes.
inline std::string makeToken(std::string_view header, std::string_view claims, std::string_view key,
                             Algorithm alg = Algorithm::HS256) {
  return signSegments(b64url(header), b64url(claims), key, alg);
}

inline std::string hs256Header() {
  return R"({"alg":"HS256","typ":"JWT"})";
}

// The claims segment of a token, decoded.
inline std::string claimsOf(const std::string& token) {
  std::size_t a = token.find('.'), b = token.find('.', a + 1);
  return b64urlDecode(token.substr(a + 1, b - a - 1));
}

// A token that verifyToken, given an HS256-only key selector, passes (no
// failure) or fails with `failure`.
struct OutcomeToken {
  std::optional<TokenFailure> failure;
  std::string token;
};

// The claims of an access token that expires at `now`.
inline std::string accessClaimsExpiringAt(std::int64_t now) {
  return R"({"admin":true,"exp":)" + std::to_string(now) + R"(,"name":"Jon Doe","sub":1})";
}

// One token under `key` for each outcome of verifyToken at second `now` with a
// selector that gives the key for HS256 only: each failure, in the order of the
// checks, then a pass. Apart from what fails them they carry the claims of an
// access token that expires at `now`, so the passing one is welcomed by the
// gate and exchanged by the refresh endpoint. The endpoints' tests map each to
// their answer; the verifier's own tests hold the rules.
inline std::vector<OutcomeToken> oneTokenPerOutcome(std::string_view key, std::int64_t now) {
  using F = TokenFailure;
  const std::string header = hs256Header();
  const std::string claims = accessClaimsExpiringAt(now);
  const std::string later = std::to_string(now + 1);
  auto withClaims = [&](const std::string& c) { return makeToken(header, c, key); };
  return {
      {F::Segments, b64url(header) + "." + b64url(claims)},
      {F::HeaderEncoding, signSegments("e+J", b64url(claims), key)},
      {F::HeaderJson, makeToken("[]", claims, key)},
      {F::Algorithm, makeToken(R"({"alg":"none"})", claims, key)},
      {F::KeyRefused, makeToken(R"({"alg":"HS384"})", claims, key, Algorithm::HS384)},
      {F::Signature, makeToken(header, claims, std::string(key) + "x")},
      {F::ClaimsEncoding, signSegments(b64url(header), "e+J", key)},
      {F::ClaimsJson, withClaims("[]")},
      {F::Expired, withClaims(accessClaimsExpiringAt(now - 1))},
      {F::IssuedInFuture,
       withClaims(R"({"admin":true,"iat":)" + later + R"(,"name":"Jon Doe","sub":1})")},
      {F::NotYetValid,
       withClaims(R"({"admin":true,"name":"Jon Doe","nbf":)" + later + R"(,"sub":1})")},
      {std::nullopt, withClaims(claims)},
  };
}

// Checks that the tokens of oneTokenPerOutcome give their outcomes and cover
// every failure, so that a table built on them maps each outcome.
inline void expectOneTokenPerOutcome(const std::vector<OutcomeToken>& tokens, const HmacKey& key,
                                     std::int64_t now) {
  const KeySelector hs256 = [&key](Algorithm a) { return a == Algorithm::HS256 ? &key : nullptr; };
  unsigned seen = 0;  // one bit per failure
  for (const auto& t : tokens) {
    if (t.failure) seen |= 1u << static_cast<unsigned>(*t.failure);
    const auto result = verifyToken(t.token, hs256, now);
    const std::optional<TokenFailure> got =
        std::holds_alternative<TokenFailure>(result)
            ? std::optional<TokenFailure>(std::get<TokenFailure>(result))
            : std::nullopt;
    EXPECT_EQ(got, t.failure) << t.token;
  }
  EXPECT_EQ(seen, (2u << static_cast<unsigned>(TokenFailure::NotYetValid)) - 1);
}

// "pass", or the description of the failure: readable in test tables.
inline std::string outcome(const std::variant<ParsedToken, TokenFailure>& result) {
  if (const auto* failure = std::get_if<TokenFailure>(&result)) {
    return std::string(describe(*failure));
  }
  return "pass";
}

inline std::string outcome(std::optional<TokenFailure> expected) {
  return expected ? std::string(describe(*expected)) : "pass";
}

// Checks that a passing token stops passing when it is tampered with: every
// bit of its decoded signature flipped in turn, and every cut of its text.
// Changing only the unused low bits of the last signature character (the
// encoding has bits to spare unless the MAC length is a multiple of three)
// must not matter.
inline void expectTamperingDetected(const std::string& token, const KeySelector& select,
                                    std::int64_t now) {
  ASSERT_EQ(outcome(verifyToken(token, select, now)), "pass") << token;
  const std::size_t dot = token.rfind('.');
  const std::string input = token.substr(0, dot);
  const std::string encoded = token.substr(dot + 1);
  const std::string signature = b64urlDecode(encoded);
  for (std::size_t bit = 0; bit < signature.size() * 8; ++bit) {
    std::string flipped = signature;
    flipped[bit / 8] = static_cast<char>(flipped[bit / 8] ^ (1 << (bit % 8)));
    EXPECT_EQ(outcome(verifyToken(input + "." + b64url(flipped), select, now)),
              describe(TokenFailure::Signature))
        << "signature bit " << bit << " of " << token;
  }
  for (std::size_t n = 0; n < token.size(); ++n) {
    EXPECT_NE(outcome(verifyToken(token.substr(0, n), select, now)), "pass")
        << "cut to " << n << " characters: " << token;
  }
  static constexpr std::string_view kAlphabet =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  const std::size_t unusedBits = encoded.size() * 6 % 8;
  const std::size_t last = kAlphabet.find(encoded.back());
  for (std::size_t low = 1; low < (std::size_t{1} << unusedBits); ++low) {
    std::string variant = token;
    variant.back() = kAlphabet[last ^ low];
    EXPECT_EQ(outcome(verifyToken(variant, select, now)), "pass") << variant;
  }
}

// A clock the test moves by hand.
class TestClock {
 public:
  explicit TestClock(std::chrono::system_clock::time_point t)
      : now_(std::make_shared<std::atomic<Rep>>(t.time_since_epoch().count())) {}
  void set(std::chrono::system_clock::time_point t) { now_->store(t.time_since_epoch().count()); }
  Clock clock() const {
    return [now = now_] {
      return std::chrono::system_clock::time_point(
          std::chrono::system_clock::duration(now->load()));
    };
  }

 private:
  using Rep = std::chrono::system_clock::rep;
  std::shared_ptr<std::atomic<Rep>> now_;
};

inline std::chrono::system_clock::time_point at(std::int64_t seconds, int millis = 0) {
  return std::chrono::system_clock::time_point(std::chrono::seconds(seconds) +
                                               std::chrono::milliseconds(millis));
}

}  // namespace latchkey::testing
