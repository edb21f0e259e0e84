// The bearer-token gate and the administrator check.
#pragma once

#include "http/router.hpp"
#include "token.hpp"

namespace latchkey {

namespace net = boost::asio;

// The slot in which the gate leaves the admitted token (a ParsedToken).
inline constexpr std::string_view kUserSlot = "user";

// The bearer-token gate, built once from the service's keys: takes the token
// from the "Authorization" header ("Bearer" scheme), accepts HS256 tokens
// under `keys` only (the signing key, and the accepted key if there is one),
// and stores the admitted token in the slot "user". The keys must outlive the
// gate. The time claims may be `leewaySeconds` past their edges.
http::Middleware isLoggedIn(TokenKeys keys, Clock clock, std::int64_t leewaySeconds = 0);

// Runs `next` only for a token whose `admin` claim is the JSON boolean true.
// Runs behind isLoggedIn.
http::RequestHandler isAdmin(http::RequestHandler next);

}  // namespace latchkey
