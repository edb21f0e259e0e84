// The service: its settings, the shared objects built from them at start-up,
// and the route table.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "handler.hpp"
#include "http/router.hpp"
#include "token.hpp"

namespace latchkey {

// Read once at start-up and never changed.
struct ServiceSettings {
  std::string signingKey;     // raw bytes: the HMAC key of every token issued, and accepted
  std::string loginPassword;  // the password that POST /login accepts
  // Raw bytes of one more key whose tokens are accepted wherever a token is
  // checked, but under which none is issued (a key being rotated in or out);
  // empty: none.
  std::string acceptedSigningKey = {};
  // The lifetimes of the tokens issued, by POST /login and POST /token alike.
  TokenLifetimes lifetimes = {};
  // How issued tokens write the subject; POST /token also takes the string
  // "1" as the user's subject when it is Subject::String.
  Subject subject = Subject::Number;
  // Seconds that exp, iat and nbf may be past their edges wherever a token is
  // checked (the gate and POST /token), for clocks a little apart.
  std::int64_t clockSkewSeconds = 0;
  // Whether issued tokens name the signing key's fingerprint as "kid".
  bool keyIdFingerprint = false;
};

// Everything the requests share, read-only once built: settings, keys, issuer,
// gate, the one handler and the route table.
class Service {
 public:
  explicit Service(ServiceSettings settings, Clock clock = systemClock());
  Service(const Service&) = delete;
  Service& operator=(const Service&) = delete;

  const http::Router& router() const { return router_; }

 private:
  const ServiceSettings settings_;
  // The "kid" of the issued tokens; empty: none.
  const std::string keyId_;
  // Each prepared for the header segments of the tokens it signs: the accepted
  // one, with the key id on, for the header it issued while it signed.
  const HmacKey key_;
  const std::optional<HmacKey> acceptedKey_;
  // The signing key first: its tokens are checked as if it were the only one.
  const TokenKeys keys_;
  const TokenIssuer issuer_;
  const http::Middleware isLoggedIn_;
  const handler handler_;
  http::Router router_;
};

}  // namespace latchkey
