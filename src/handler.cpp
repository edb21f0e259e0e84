#include "handler.hpp"

#include <boost/json/object.hpp>

#include "http/body_limits.hpp"
#include "http/body_pump.hpp"
#include "http/casefold.hpp"
#include "http/json_binder.hpp"
#include "http/xml_binder.hpp"
#include "metrics.hpp"
#include "middleware.hpp"

namespace latchkey {

namespace {

constexpr std::string_view kUserName = "jon";

// The names of the refresh token in the bodies of POST /token: the JSON member,
// and the XML element and form field.
constexpr std::string_view kTokenMember = "refresh_token";
constexpr std::string_view kTokenField = "RefreshToken";
constexpr std::int64_t kUserSubject = 1;
constexpr std::string_view kUserSubjectText = "1";

// Whether a token's "sub" names the built-in user: a number that truncates to
// 1 (every number is held as a double, so 1 <= sub < 2), or, where issued
// tokens carry the string, exactly the string "1".
bool namesTheUser(const boost::json::value* sub, Subject subject) {
  if (!sub) return false;
  if (sub->is_number()) return truncateToInt64(sub->to_number<double>()) == kUserSubject;
  return subject == Subject::String && sub->is_string() && sub->get_string() == kUserSubjectText;
}

// Equal only with the same length and the same bytes. Every byte of the guess
// is compared, whatever the earlier ones gave, and the secret is indexed
// modulo its length: the time depends on the guess's length alone, never on
// how much of it matched nor on the secret's own length.
bool secretEquals(std::string_view given, std::string_view secret) {
  if (secret.empty()) return given.empty();
  unsigned char diff = given.size() == secret.size() ? 0 : 1;
  for (std::size_t i = 0; i < given.size(); ++i)
    diff |= static_cast<unsigned char>(given[i] ^ secret[i % secret.size()]);
  return diff == 0;
}

// The pair is written on the stack and from there into the answer.
http::Outcome issue(http::RequestContext& ctx, const TokenIssuer& issuer) {
  TokenPair pair;
  http::Outcome signing = issuer.generateTokenPair(pair);
  if (signing.failed()) return signing;
  return ctx.jsonObject(200, {{"access_token", pair.access_token.view()},
                              {"refresh_token", pair.refresh_token.view()}});
}

}  // namespace

// JSON bodies bind the member "refresh_token" (names compared as the JSON binder
// does), XML bodies the element "RefreshToken", and forms (URL-encoded, the query
// string, multipart) the field "RefreshToken": the exact name first, else the
// first one equal to it once lower-cased. An empty declared body is not read,
// and then the query string is not consulted either.
net::awaitable<void> bindRequestBody(http::RequestContext& ctx, tokenReqBody& body) {
  if (ctx.bodyDeclaredEmpty()) co_return;

  std::string_view contentType = ctx.header("Content-Type");
  if (contentType.starts_with("application/json")) {
    http::JsonMemberBinder binder(kTokenMember);
    if (co_await http::pumpBody(ctx, binder, http::kMaxBodyBytes) == http::Feed::Done)
      if (auto v = binder.value()) body.RefreshToken = std::move(*v);
    co_return;
  }
  if (contentType.starts_with("application/xml") || contentType.starts_with("text/xml")) {
    http::XmlElementBinder binder(kTokenField);
    co_await http::pumpBody(ctx, binder, http::kMaxBodyBytes);
    // A syntax error stops the reading, but what was completed before it counts.
    if (auto v = binder.value()) body.RefreshToken = std::move(*v);
    co_return;
  }
  if (contentType.starts_with("application/x-www-form-urlencoded") ||
      contentType.starts_with("multipart/form-data")) {
    http::FormFields* fields = co_await ctx.form();
    if (fields->problem()) co_return;
    std::optional<std::string_view> v = fields->find(kTokenField);
    if (!v)
      v = fields->findIf(
          [](std::string_view n) { return http::equalsOnceLowered(n, kTokenField); });
    if (v) body.RefreshToken = *v;
  }
}

handler::handler(const std::string& loginPassword, TokenKeys keys, const TokenIssuer& issuer,
                 Clock clock, Subject subject, std::int64_t leewaySeconds)
    : loginPassword_(loginPassword),
      issuer_(issuer),
      // Every HMAC algorithm is accepted here under the same keys.
      refreshKey_([keys](Algorithm) { return keys; }),
      clock_(std::move(clock)),
      subject_(subject),
      leeway_(leewaySeconds) {}

net::awaitable<http::Outcome> handler::login(http::RequestContext& ctx) const {
  http::FormFields* fields = co_await ctx.form();
  const std::string_view username = fields->find("username").value_or(std::string_view{});
  const std::string_view password = fields->find("password").value_or(std::string_view{});
  // The user name is public; only the password needs a constant-time compare.
  if (username != kUserName) {
    metrics::countLogin(metrics::Login::unknownUser);
    co_return http::errUnauthorized();
  }
  if (!secretEquals(password, loginPassword_)) {
    metrics::countLogin(metrics::Login::wrongPassword);
    co_return http::errUnauthorized();
  }
  http::Outcome issued = issue(ctx, issuer_);
  metrics::countLogin(issued.failed() ? metrics::Login::failed : metrics::Login::issued);
  co_return issued;
}

net::awaitable<http::Outcome> handler::private_(http::RequestContext& ctx) const {
  const ParsedToken* user = ctx.get<ParsedToken>(kUserSlot);
  const boost::json::value* name = user ? user->claims.if_contains("name") : nullptr;
  // A token without a string name (a refresh token, claims of null) names no
  // one to greet: it is refused like a token that may not see the page.
  if (!name || !name->is_string()) co_return http::errUnauthorized();
  co_return ctx.text(200, {"Welcome ", name->get_string(), "!"});
}

net::awaitable<http::Outcome> handler::token(http::RequestContext& ctx) const {
  tokenReqBody body;
  // Whatever the binding met, the token text decides: an empty one fails below.
  co_await bindRequestBody(ctx, body);

  auto verified = verifyToken(body.RefreshToken, refreshKey_, unixSeconds(clock_()),
                              ctx.requestStorage(), leeway_);
  metrics::countTokenCheck(metrics::Checker::refresh, verified);
  if (const auto* failure = std::get_if<TokenFailure>(&verified))
    // Not a StatusError: answered 500, its reason neither sent nor logged.
    co_return http::InternalError{std::string(describe(*failure))};

  const ParsedToken& parsed = std::get<ParsedToken>(verified);
  if (!namesTheUser(parsed.claims.if_contains("sub"), subject_)) co_return http::errUnauthorized();
  co_return issue(ctx, issuer_);
}

}  // namespace latchkey
