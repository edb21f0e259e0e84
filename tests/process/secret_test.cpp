// The executable never writes its secrets, nor the tokens it issues or is
// shown, to standard output or standard error, whatever requests it meets.
#include <boost/json.hpp>

#include <csignal>
#include <ctime>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "process/process.hpp"
#include "support.hpp"
#include "tokens.hpp"

namespace latchkey::testing {
namespace {

constexpr std::uint16_t kPort = 1323;
const std::string kKey = "SigningKey-c0ffee-7c1d2e3f4a5b6c7d8e9f-distinctive";
const std::string kPassword = "Password-f00d-3e4d5c6b7a-distinctive";
const std::string kAcceptedKey = "AcceptedKey-beef-1a2b3c4d5e6f7a8b9c0d-distinctive";
const std::string kForm = "Content-Type: application/x-www-form-urlencoded";
const std::string kJson = "Content-Type: application/json";

std::vector<std::string> tokensIn(const Response& r) {
  std::vector<std::string> out;
  boost::system::error_code ec;
  auto v = boost::json::parse(r.body, ec);
  if (ec || !v.is_object()) return out;
  for (const char* name : {"access_token", "refresh_token"})
    if (auto* t = v.as_object().if_contains(name); t && t->is_string())
      out.emplace_back(t->as_string());
  return out;
}

// Without and with the access log, which writes a line for every request below.
class Secrets : public ::testing::TestWithParam<bool> {};

TEST_P(Secrets, NeverReachTheOutput) {
  Env env = {
      {"SIGNING_KEY", kKey}, {"LOGIN_PASSWORD", kPassword}, {"ACCEPTED_SIGNING_KEY", kAcceptedKey}};
  // With the access log the service is stopped by a drain, at whose end every
  // line is out: a line may otherwise wait a few milliseconds for the log's
  // writer, and a kill right after the last answer would lose it unread.
  if (GetParam()) {
    env["ACCESS_LOG"] = "stdout";
    env["DRAIN_SECONDS"] = "5";
  }
  Process service(LATCHKEY_BINARY, env);
  ASSERT_TRUE(service.waitForOutput("started on")) << service.out() << service.err();

  // Every token seen here: issued ones and crafted ones alike.
  std::vector<std::string> tokens;
  auto send = [&](const std::string& raw) {
    Client c(kPort);
    c.send(raw);
    Response r = c.read().value_or(Response{});
    for (auto& t : tokensIn(r)) tokens.push_back(t);
    // Reset rather than close: where the service closed first, an orderly close
    // would leave port 1323 in TIME_WAIT for the next test that binds it.
    c.reset();
    return r.status;
  };
  auto postForm = [&](const std::string& target, const std::string& body) {
    return send(request("POST", target, {kForm}, body));
  };
  auto postToken = [&](const std::string& contentType, const std::string& body) {
    return send(request("POST", "/token", {"Content-Type: " + contentType}, body));
  };
  auto bearer = [&](const std::string& path, const std::string& token) {
    tokens.push_back(token);
    return send(request("GET", path, {"Authorization: Bearer " + token}));
  };
  const std::string now = std::to_string(std::time(nullptr));
  const std::string later = std::to_string(std::time(nullptr) + 600);
  auto signedToken = [&](const std::string& claims, const std::string& key = kKey,
                         const std::string& header = hs256Header()) {
    std::string t =
        makeToken(header, claims, key,
                  header.find("HS512") == std::string::npos ? Algorithm::HS256 : Algorithm::HS512);
    tokens.push_back(t);
    return t;
  };

  // A successful login, refresh and admission first: their tokens must not leak
  // later either.
  EXPECT_EQ(postForm("/login", "username=jon&password=" + kPassword), 200);
  ASSERT_GE(tokens.size(), 2u);
  const std::string access = tokens[0], refresh = tokens[1];
  EXPECT_EQ(postToken("application/json", R"({"refresh_token":")" + refresh + R"("})"), 200);
  EXPECT_EQ(bearer("/admin", access), 200);
  EXPECT_EQ(bearer("/admin", signedToken(R"({"admin":true,"name":"x"})", kAcceptedKey)), 200);

  // Logins that fail, some with the password inside what was sent.
  EXPECT_EQ(postForm("/login", "username=jon&password=" + kPassword + "x"), 401);
  EXPECT_EQ(postForm("/login", "username=jon&password=" + kPassword.substr(1)), 401);
  EXPECT_EQ(postForm("/login", "username=Jon&password=" + kPassword), 401);
  EXPECT_EQ(postForm("/login?password=%zz" + kPassword, "username=jon&password=%" + kPassword),
            401);
  EXPECT_EQ(send(request("POST", "/login", {kJson},
                         R"({"username":"jon","password":")" + kPassword + "x\"}")),
            401);
  EXPECT_EQ(send(request("POST", "/login", {"Content-Type: multipart/form-data"},
                         "--b\r\nContent-Disposition: form-data; name=\"password\"\r\n\r\n" +
                             kPassword + "\r\n--b--\r\n")),
            401);
  EXPECT_EQ(postForm("/login",
                     "username=jon&password=" + kPassword + "&pad=" + std::string(11 << 20, 'p')),
            401);

  // Tokens that fail at the gate, a signing key among them.
  EXPECT_EQ(bearer("/private", kKey), 401);
  EXPECT_EQ(bearer("/private", kAcceptedKey), 401);
  EXPECT_EQ(bearer("/private", signedToken(R"({"name":"x"})", kKey + "x")), 401);
  EXPECT_EQ(bearer("/private", signedToken(R"({"exp":)" + std::to_string(std::time(nullptr) - 60) +
                                           R"(,"name":"x"})")),
            401);
  EXPECT_EQ(bearer("/private", signedToken(R"({"name":"x"})", kKey, R"({"alg":"none"})")), 401);
  EXPECT_EQ(bearer("/private", signedToken(R"({"name":"x"})", kKey, R"({"alg":"HS512"})")), 401);
  EXPECT_EQ(bearer("/private", signedToken("{\"name\":\"x\",}")), 401);
  EXPECT_EQ(bearer("/private", refresh), 401);  // no name to greet
  EXPECT_EQ(bearer("/admin", signedToken(R"({"admin":false,"name":"x"})")), 401);
  EXPECT_EQ(send(request("GET", "/admin", {"Authorization: Basic " + kPassword})), 400);

  // The refresh endpoint's failures.
  EXPECT_EQ(postToken("application/json", R"({"refresh_token":")" + kKey + R"("})"), 500);
  EXPECT_EQ(postToken("application/json",
                      R"({"refresh_token":")" + signedToken(R"({"sub":1})", kKey + "x") + R"("})"),
            500);
  EXPECT_EQ(postToken("application/json",
                      R"({"refresh_token":")" + signedToken(R"({"exp":1000,"sub":1})") + R"("})"),
            500);
  EXPECT_EQ(postToken("application/json", R"({"refresh_token":")" +
                                              signedToken(R"({"exp":)" + later + R"(,"sub":2})") +
                                              R"("})"),
            401);
  EXPECT_EQ(postToken("application/json", R"({"refresh_token":")" + refresh), 500);
  EXPECT_EQ(postToken("application/xml", "<r><RefreshToken>" + kKey + "</RefreshToken><"), 500);
  EXPECT_EQ(
      postToken("application/x-www-form-urlencoded", "RefreshToken=" + refresh + "&k=%" + kKey),
      500);
  EXPECT_EQ(postToken("multipart/form-data", "RefreshToken=" + refresh), 500);
  EXPECT_EQ(postToken("text/plain", kKey), 500);
  EXPECT_EQ(postToken("application/json", R"({"refresh_token":")" + kAcceptedKey + R"("})"), 500);
  EXPECT_EQ(send(request("POST", "/token")), 500);

  // Requests the HTTP layer refuses, the secrets inside them.
  EXPECT_EQ(send("GET /" + kKey + " HTTP/9.9\r\n\r\n"), 400);
  EXPECT_EQ(send("GET / HTTP/1.1\r\nHost: t\r\nBad Header: " + kPassword + "\r\n\r\n"), 400);
  EXPECT_EQ(send("GET /" + kKey + " HTTP/1.1\r\n\r\n"), 400);
  EXPECT_EQ(send("POST /login HTTP/1.1\r\nHost: t\r\nContent-Length: 5\r\n"
                 "Transfer-Encoding: chunked\r\n\r\n" +
                 kPassword),
            400);
  // A long bearer token is judged, not refused: a forged tail makes it invalid.
  EXPECT_EQ(send(request("GET", "/private",
                         {"Authorization: Bearer " + access + std::string(70000, 'a')})),
            401);
  EXPECT_EQ(send(request("GET", "/", {"X-Key: " + kKey, "X-Big: " + std::string(1100000, 'k')})),
            431);
  EXPECT_EQ(send(request("GET", "/" + kKey + "?pretty")), 404);
  EXPECT_EQ(send(request("DELETE", "/token?k=" + kKey)), 405);
  {
    // A client that vanishes halfway through sending the password.
    Client c(kPort);
    c.send("POST /login HTTP/1.1\r\nHost: t\r\n" + kForm +
           "\r\nContent-Length: 500\r\n\r\nusername=jon&password=" + kPassword);
    c.reset();
  }
  EXPECT_EQ(send(request("GET", "/")), 200);

  if (GetParam()) {
    ASSERT_EQ(::kill(service.pid(), SIGTERM), 0);
    ASSERT_EQ(service.wait(), 0) << service.out() << service.err();
  } else {
    service.kill();
  }
  const std::string out = service.out(), err = service.err();
  for (const std::string& secret : {kKey, kPassword, kAcceptedKey}) {
    // The whole text, and a slice of its middle in case of a cut-off copy.
    for (const std::string& piece : {secret, secret.substr(8, 12)}) {
      EXPECT_EQ(out.find(piece), std::string::npos) << "standard output holds " << piece;
      EXPECT_EQ(err.find(piece), std::string::npos) << "standard error holds " << piece;
    }
  }
  for (const std::string& token : tokens) {
    // The signature segment alone is enough to tell.
    const std::string signature = token.substr(token.rfind('.') + 1);
    if (signature.size() < 16) continue;
    EXPECT_EQ(out.find(signature), std::string::npos) << "standard output holds a token";
    EXPECT_EQ(err.find(signature), std::string::npos) << "standard error holds a token";
  }
  // Rejected logins and tokens are not logged at all.
  EXPECT_EQ(out.find("ERROR"), std::string::npos) << out;
  EXPECT_EQ(err, "");
  // With the access log, its lines are there, refusals among them.
  const bool logged = out.find(R"("route":"unmatched","status":431)") != std::string::npos;
  EXPECT_EQ(logged, GetParam()) << out;
}

INSTANTIATE_TEST_SUITE_P(AccessLog, Secrets, ::testing::Bool());

}  // namespace
}  // namespace latchkey::testing
