/*
 * Builds the objects that requests share from the settings, then fills the route table with
 * handlers that use them. The constructor does all of this; afterwards requests reach those
 * objects through router().
 */
#include "service.hpp"

#include <utility>

#include "fingerprint.hpp"
#include "middleware.hpp"

namespace latchkey {

namespace {

// probe() compares the body with this text exactly, so the two must change together.
net::awaitable<http::Outcome> greeting(http::RequestContext& ctx) {
  co_return ctx.text(200, "Hello, World!");
}

}  // namespace

// Members initialize in the order the class declares them: key_ needs keyId_, and keys_ points at
// key_ and acceptedKey_.
Service::Service(ServiceSettings settings, Clock clock)
    : settings_(std::move(settings)),
      keyId_(settings_.keyIdFingerprint ? keyFingerprint(settings_.signingKey) : std::string()),
      key_(tokenKey(settings_.signingKey, keyId_)),
      acceptedKey_(
          settings_.acceptedSigningKey.empty()
              ? std::nullopt
              : std::optional<HmacKey>(tokenKey(settings_.acceptedSigningKey,
                                                settings_.keyIdFingerprint
                                                    ? keyFingerprint(settings_.acceptedSigningKey)
                                                    : std::string()))),
      keys_(&key_, acceptedKey_ ? &*acceptedKey_ : nullptr),
      issuer_(key_, clock, settings_.lifetimes, settings_.subject, keyId_),
      isLoggedIn_(isLoggedIn(keys_, clock, settings_.clockSkewSeconds)),
      handler_(settings_.loginPassword, keys_, issuer_, clock, settings_.subject,
               settings_.clockSkewSeconds) {
  using Ctx = http::RequestContext;
  // The routes keep this pointer, so they work only while this Service lives.
  const handler* h = &handler_;
  router_.add("GET", "/", greeting);
  router_.add("POST", "/login", [h](Ctx& ctx) { return h->login(ctx); });
  router_.add("GET", "/private", [h](Ctx& ctx) { return h->private_(ctx); }, {isLoggedIn_});
  // isAdmin reads the token that isLoggedIn_ stores; without the gate it would refuse everyone.
  router_.add("GET", "/admin", [h](Ctx& ctx) { return h->private_(ctx); }, {isLoggedIn_, isAdmin});
  router_.add("POST", "/token", [h](Ctx& ctx) { return h->token(ctx); });
}

}  // namespace latchkey
