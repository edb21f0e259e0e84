// Issuing and verifying the service's JSON Web Tokens (compact JWS, HMAC).
#pragma once

#include <boost/json/object.hpp>

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <string_view>
#include <variant>

#include "hmac.hpp"
#include "http/errors.hpp"

namespace latchkey {

// The wall clock, injectable so that tests can fix the time.
using Clock = std::function<std::chrono::system_clock::time_point()>;
Clock systemClock();

// Whole seconds since the Unix epoch, the fraction dropped (rounded down).
std::int64_t unixSeconds(std::chrono::system_clock::time_point t);

// Truncates toward zero; NaN and values outside the int64 range give INT64_MIN.
std::int64_t truncateToInt64(double x);

// Lifetimes of the issued tokens when none are set.
inline constexpr std::int64_t kAccessTokenLifetime = 15 * 60;
inline constexpr std::int64_t kRefreshTokenLifetime = 24 * 60 * 60;

// How long each token of an issued pair lasts, in whole seconds: its "exp" is
// the second it is issued in plus this many.
struct TokenLifetimes {
  std::int64_t access = kAccessTokenLifetime;
  std::int64_t refresh = kRefreshTokenLifetime;
};

// How issued tokens write the built-in user's subject: the number 1, or the
// string "1" (a StringOrURI, as RFC 7519 has it, for strict libraries).
enum class Subject { Number, String };

// An issued token's text in a buffer of its own, long enough for any token
// the issuer makes.
struct TokenText {
  static constexpr std::size_t kMaxSize = 256;
  std::array<char, kMaxSize> chars;
  std::size_t size = 0;
  std::string_view view() const { return {chars.data(), size}; }
};

// The access and refresh tokens of one issued pair.
struct TokenPair {
  TokenText access_token;
  TokenText refresh_token;
};

// The HMAC key for the tokens issued with `keyBytes` and the key id `keyId`
// (none when empty), prepared for the header segments they start with: the
// plain one, and the one naming `keyId` (see HmacKey on prepared starts).
HmacKey tokenKey(std::string_view keyBytes, std::string_view keyId);

// Issues the built-in user's access and refresh tokens, signed with HS256.
// Holds no mutable state: one issuer serves any number of threads.
class TokenIssuer {
 public:
  // The key must outlive the issuer.
  // A non-empty `keyId` is written as the header's "kid" of every token.
  TokenIssuer(const HmacKey& key, Clock clock, TokenLifetimes lifetimes = {},
              Subject subject = Subject::Number, std::string_view keyId = {});

  // Writes a new pair into `pair`. Reads the clock once per token: the refresh
  // token's reading is taken after the access token is signed. Fails only if
  // signing fails, and then `pair` holds no usable token.
  http::Outcome generateTokenPair(TokenPair& pair) const;

 private:
  const HmacKey& key_;
  Clock clock_;
  TokenLifetimes lifetimes_;
  // The claims texts after the expiry, which end with the subject.
  std::string_view accessSuffix_;
  std::string_view refreshSuffix_;
  // The start of each token that never changes: the header segment, its dot,
  // and the encoding of the whole groups of three claims bytes before the
  // expiry. Each token copies it instead of encoding it again.
  struct FixedStart {
    std::array<char, 128> chars{};
    std::size_t size = 0;
    std::size_t claimsBytes = 0;  // of the claims text, encoded in chars
  };
  FixedStart accessStart_;
  FixedStart refreshStart_;
};

// The step at which a token failed verification, in the order of the checks.
enum class TokenFailure {
  Segments,        // not exactly three dot-separated segments
  HeaderEncoding,  // header segment is not base64url
  HeaderJson,      // header is not one JSON object
  Algorithm,       // "alg" missing, not a string or not a known algorithm
  KeyRefused,      // the key selector gave no key
  Signature,       // signature segment undecodable, of the wrong size or wrong
                   // under every key given
  ClaimsEncoding,  // claims segment is not base64url
  ClaimsJson,      // claims do not start with a JSON object or null
  Expired,         // "exp" has passed
  IssuedInFuture,  // "iat" lies ahead
  NotYetValid,     // "nbf" lies ahead
};

// A fixed description of a failure, free of any token content.
std::string_view describe(TokenFailure failure);

// A token that verifyToken decoded. Every JSON number in header and claims is a
// double; of duplicate member names the last counts. claims is empty when the
// token's claims are JSON null.
struct ParsedToken {
  boost::json::object header;
  boost::json::object claims;
  Algorithm algorithm = Algorithm::HS256;
};

// The keys a token's signature is checked with: `first`, and where it is not
// null `second`, tried only when the MAC under `first` differs (a key being
// rotated in or out). A null `first` refuses the token. One key alone converts
// to a TokenKeys without a second. A token whose header is an issued one with
// a key id, and one that `second` has prepared (tokenKey: its own), is tried
// under `second` first; that only orders the tries, a token passes under
// either key or under neither whatever its `kid` names.
struct TokenKeys {
  const HmacKey* first = nullptr;
  const HmacKey* second = nullptr;

  TokenKeys() = default;
  TokenKeys(const HmacKey* key) : first(key) {}
  TokenKeys(const HmacKey* key, const HmacKey* other) : first(key), second(other) {}
};

// Given the algorithm a token's header names, returns the keys to check its
// signature with. It is asked before anything of the token is authenticated,
// so it learns nothing else of it.
using KeySelector = std::function<TokenKeys(Algorithm)>;

// Checks a compact JWS token text, in this order: its three segments; its
// header, one JSON object naming a known algorithm in "alg"; the keys the
// selector gives for that algorithm; the signature (under the first key, else
// under the second); then the claims (a JSON
// object, or null for none) and the time claims exp, iat and nbf against now
// (Unix seconds), each allowed `leewaySeconds` past its edge (clocks a little
// apart: exp that long ago, iat and nbf that far ahead). Every failure is final, and no caller
// tells one from another: the order only decides what a forged token can cost. Before the signature
// is checked nothing is built from the token (the header is scanned for its grammar and its "alg"
// member only, and the issued header's segment is known as it is), so a token made without the key
// costs about its own size; header and claims are decoded into the ParsedToken only once the
// signature shows that the key's holder wrote them.
//
// Memory exhaustion, and whatever the selector throws, propagates: it is no
// verdict on the token.
//
// The parsed header and claims live in `storage` (the default resource when
// none is given), which must outlive the ParsedToken.
std::variant<ParsedToken, TokenFailure> verifyToken(std::string_view token,
                                                    const KeySelector& selectKey,
                                                    std::int64_t nowUnixSeconds,
                                                    boost::json::storage_ptr storage = {},
                                                    std::int64_t leewaySeconds = 0);

}  // namespace latchkey
