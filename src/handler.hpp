// The endpoints' handlers: login, the greeting of the protected routes, and
// the token refresh.
#pragma once

#include <string>

#include "http/router.hpp"
#include "token.hpp"

namespace latchkey {

namespace net = boost::asio;

// The request record of POST /token.
struct tokenReqBody {
  std::string RefreshToken;  // JSON "refresh_token"; XML element and form field "RefreshToken"
};

// Fills `body` from the request body by its Content-Type, with what could be
// read of it: a body that is malformed, or of another type, leaves the token
// empty or as far as it was read, and the token's check then decides.
net::awaitable<void> bindRequestBody(http::RequestContext& ctx, tokenReqBody& body);

// One instance serves every request. It holds references to the read-only
// objects made at start-up, its key selector and the clock, and nothing that
// a request changes.
class handler {
 public:
  // POST /token accepts tokens under `keys` (which must outlive the handler)
  // whose subject is the user's as `subject` writes it (the number always, the
  // string "1" too with Subject::String) and whose time claims are at most
  // `leewaySeconds` past their edges; every pair is issued by `issuer`.
  handler(const std::string& loginPassword, TokenKeys keys, const TokenIssuer& issuer, Clock clock,
          Subject subject = Subject::Number, std::int64_t leewaySeconds = 0);

  // POST /login: form fields username and password.
  net::awaitable<http::Outcome> login(http::RequestContext& ctx) const;
  // GET /private and GET /admin, behind the gate: greets the token's `name`.
  net::awaitable<http::Outcome> private_(http::RequestContext& ctx) const;
  // POST /token: trades a valid token of the built-in user for a new pair.
  net::awaitable<http::Outcome> token(http::RequestContext& ctx) const;

 private:
  const std::string& loginPassword_;
  const TokenIssuer& issuer_;
  KeySelector refreshKey_;
  Clock clock_;
  Subject subject_;
  std::int64_t leeway_;
};

}  // namespace latchkey
