#include "middleware.hpp"

#include "metrics.hpp"

#include <memory>
#include <utility>

namespace latchkey {

namespace {

const http::StatusError& errMalformedJwt() {
  static const http::StatusError e(400, "missing or malformed jwt");
  return e;
}

// One answer for every way a token fails: which check refused it is not told
// to the client, so a forger learns nothing of how far a token got.
const http::StatusError& errInvalidJwt() {
  static const http::StatusError e(401, "invalid or expired jwt");
  return e;
}

// A refusal as the awaitable a handler chain returns.
net::awaitable<http::Outcome> refuse(http::Outcome error) {
  co_return error;
}

}  // namespace

http::Middleware isLoggedIn(TokenKeys keys, Clock clock, std::int64_t leewaySeconds) {
  struct Gate {
    KeySelector selectKey;
    Clock clock;
    std::int64_t leeway;
  };
  // Only HS256 under the service's own keys. verifyToken asks only for the
  // HMACs it knows ("none" and the public-key names fail before it asks);
  // refusing HS384 and HS512 here, before any MAC is computed, keeps the
  // protected routes to the one algorithm the service issues.
  auto gate =
      std::make_shared<const Gate>(Gate{[keys](Algorithm algorithm) -> TokenKeys {
                                          return algorithm == Algorithm::HS256 ? keys : TokenKeys{};
                                        },
                                        std::move(clock), leewaySeconds});
  return [gate](http::RequestHandler next) -> http::RequestHandler {
    // Not a coroutine itself: a request that passes goes on to the next handler
    // without a frame of the gate's own.
    return
        [gate, next = std::move(next)](http::RequestContext& ctx) -> net::awaitable<http::Outcome> {
          std::string_view auth = ctx.header("Authorization");
          // "Bearer" and one more byte, which is skipped unchecked; the token is
          // the rest, exactly as sent.
          constexpr std::string_view kScheme = "Bearer";
          if (auth.size() <= kScheme.size() + 1 || auth.substr(0, kScheme.size()) != kScheme) {
            metrics::countTokenCheck(metrics::Checker::gate, metrics::kMissingToken);
            return refuse(errMalformedJwt());
          }
          std::string_view text = auth.substr(kScheme.size() + 1);

          auto verified = verifyToken(text, gate->selectKey, unixSeconds(gate->clock()),
                                      ctx.requestStorage(), gate->leeway);
          metrics::countTokenCheck(metrics::Checker::gate, verified);
          if (std::holds_alternative<TokenFailure>(verified)) return refuse(errInvalidJwt());
          ctx.set(kUserSlot, std::move(std::get<ParsedToken>(verified)));
          return next(ctx);
        };
  };
}

http::RequestHandler isAdmin(http::RequestHandler next) {
  return [next = std::move(next)](http::RequestContext& ctx) -> net::awaitable<http::Outcome> {
    const ParsedToken* user = ctx.get<ParsedToken>(kUserSlot);
    const boost::json::value* admin = user ? user->claims.if_contains("admin") : nullptr;
    // Only the boolean true: the string "true" or the number 1 do not count.
    if (!admin || !admin->is_bool() || !admin->get_bool()) return refuse(http::errUnauthorized());
    return next(ctx);
  };
}

}  // namespace latchkey
