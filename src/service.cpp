#include "service.hpp"

#include <utility>

#include "middleware.hpp"

namespace latchkey {

namespace {

net::awaitable<http::Outcome> greeting(http::RequestContext& ctx) {
  co_return ctx.text(200, "Hello, World!");
}

}  // namespace

Service::Service(ServiceSettings settings, Clock clock)
    : settings_(std::move(settings)),
      key_(settings_.signingKey),
      issuer_(key_, clock),
      isLoggedIn_(isLoggedIn(key_, clock)),
      handler_(settings_.loginPassword, key_, issuer_, clock) {
  using Ctx = http::RequestContext;
  const handler* h = &handler_;
  router_.add("GET", "/", greeting);
  router_.add("POST", "/login", [h](Ctx& ctx) { return h->login(ctx); });
  router_.add("GET", "/private", [h](Ctx& ctx) { return h->private_(ctx); }, {isLoggedIn_});
  router_.add("GET", "/admin", [h](Ctx& ctx) { return h->private_(ctx); }, {isLoggedIn_, isAdmin});
  router_.add("POST", "/token", [h](Ctx& ctx) { return h->token(ctx); });
}

}  // namespace latchkey
