// GET /private and GET /admin behind the bearer-token gate, over real sockets.
#include "service_fixture.hpp"

namespace latchkey::testing {
namespace {

constexpr const char* kWelcome = "Welcome Jon Doe!";
constexpr const char* kMalformed = R"({"message":"missing or malformed jwt"})";
constexpr const char* kInvalid = R"({"message":"invalid or expired jwt"})";
constexpr const char* kUnauthorized = R"({"message":"Unauthorized"})";

class GateTest : public ServiceTest {
 protected:
  using ServiceTest::ServiceTest;

  // An HS256 token of these claims under the service's key.
  static std::string token(const std::string& claims) {
    return makeToken(hs256Header(), claims, kKey);
  }

  // A token and what GET /private and GET /admin answer it: the status, 0
  // for the gate's refusal.
  struct RouteCase {
    const char* name;
    std::string token;
    int privateStatus;
    int adminStatus;
  };
  void expectAnswers(const std::vector<RouteCase>& cases) {
    for (const auto& c : cases) {
      SCOPED_TRACE(c.name);
      for (const auto& [path, status] :
           {std::pair{"/private", c.privateStatus}, std::pair{"/admin", c.adminStatus}}) {
        auto r = bearer(path, c.token);
        EXPECT_EQ(r.status, status == 0 ? 401 : status) << path;
        EXPECT_EQ(r.body, status == 0     ? kInvalid
                          : status == 200 ? kWelcome
                                          : kUnauthorized)
            << path;
      }
    }
  }

  // Whatever verifyToken says of a token under `key` becomes one of two
  // answers: a pass runs the route, every failure is 401 "invalid or expired
  // jwt". The gate's selector gives its keys for HS256 only, so its refusal
  // is one of those failures.
  void expectVerificationOutcomes(const std::string& key) {
    const auto tokens = oneTokenPerOutcome(key, kNow);
    expectOneTokenPerOutcome(tokens, HmacKey(key), kNow);
    for (const auto& t : tokens) {
      SCOPED_TRACE(outcome(t.failure));
      for (const char* path : {"/private", "/admin"}) {
        auto r = bearer(path, t.token);
        EXPECT_EQ(r.status, t.failure ? 401 : 200) << path;
        EXPECT_EQ(r.body, t.failure ? kInvalid : kWelcome) << path;
        EXPECT_EQ(r.header("Content-Type"),
                  t.failure ? "application/json; charset=UTF-8" : "text/plain; charset=UTF-8");
      }
    }
  }
};

// The service during a key rotation: tokens under kAcceptedKey pass as well.
class RotatingGateTest : public GateTest {
 protected:
  RotatingGateTest() : GateTest(ServiceSettings{kKey, kPassword, kAcceptedKey}) {}
};

// The gate has no subject rule, with either subject form: any "sub" passes.
TEST(GateSubject, NoRuleWithEitherSubjectForm) {
  for (const Subject subject : {Subject::Number, Subject::String}) {
    struct Fixture : GateTest {
      using GateTest::bearer;
      explicit Fixture(Subject s) : GateTest(ServiceSettings{kKey, kPassword, {}, {}, s}) {}
      void TestBody() override {}
    } service(subject);
    for (const char* sub : {"1", "\"1\"", "\"01\"", "\"1.0\"", "2"}) {
      SCOPED_TRACE(sub);
      const std::string token = makeToken(
          hs256Header(), R"({"admin":true,"name":"Jon Doe","sub":)" + std::string(sub) + "}", kKey);
      EXPECT_EQ(service.bearer("/admin", token).body, kWelcome);
    }
  }
}

// CLOCK_SKEW_SECONDS reaches both checkers: the gate and POST /token take
// time claims that many seconds past their edges, not one more; without it
// not even one.
TEST(ClockSkew, BothCheckersTakeTheLeeway) {
  for (const std::int64_t skew : {0, 5}) {
    struct Fixture : GateTest {
      using GateTest::bearer;
      using GateTest::post;
      explicit Fixture(std::int64_t s)
          : GateTest(ServiceSettings{kKey, kPassword, {}, {}, Subject::Number, s}) {}
      void TestBody() override {}
    } service(skew);
    for (const std::int64_t beyond : {skew, skew + 1}) {
      for (const std::string& claim : {R"("exp":)" + std::to_string(kNow - beyond),
                                       R"("nbf":)" + std::to_string(kNow + beyond),
                                       R"("iat":)" + std::to_string(kNow + beyond)}) {
        SCOPED_TRACE(claim + ", skew " + std::to_string(skew));
        const std::string token =
            makeToken(hs256Header(), R"({"name":"Jon Doe","sub":1,)" + claim + "}", kKey);
        const bool passes = beyond == skew;
        EXPECT_EQ(service.bearer("/private", token).status, passes ? 200 : 401);
        EXPECT_EQ(
            service.post("/token", "application/json", R"({"refresh_token":")" + token + R"("})")
                .status,
            passes ? 200 : 500);
      }
    }
  }
}

TEST_F(GateTest, AuthorizationHeaderRules) {
  const std::string good = login().access_token;
  struct Case {
    const char* name;
    std::vector<std::string> headers;
    int status;
    std::string body;
  } cases[] = {
      {"no header", {}, 400, kMalformed},
      {"scheme and blank only", {"Authorization: Bearer "}, 400, kMalformed},
      {"scheme only", {"Authorization: Bearer"}, 400, kMalformed},
      {"scheme and colon only", {"Authorization: Bearer:"}, 400, kMalformed},
      {"lower-case scheme", {"Authorization: bearer " + good}, 400, kMalformed},
      {"other scheme", {"Authorization: Basic " + good}, 400, kMalformed},
      {"valid", {"Authorization: Bearer " + good}, 200, kWelcome},
      {"lower-case header name", {"authorization: Bearer " + good}, 200, kWelcome},
      {"colon for the blank", {"Authorization: Bearer:" + good}, 200, kWelcome},
      {"two blanks", {"Authorization: Bearer  " + good}, 401, kInvalid},
      {"only the first header counts",
       {"Authorization: Basic x", "Authorization: Bearer " + good},
       400,
       kMalformed},
      {"trailing blanks are not part of the value",
       {"Authorization: Bearer " + good + "  "},
       200,
       kWelcome},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    for (const char* path : {"/private", "/admin"}) {
      auto r = get(path, c.headers);
      EXPECT_EQ(r.status, c.status) << path;
      EXPECT_EQ(r.body, c.body) << path;
      EXPECT_FALSE(r.has("WWW-Authenticate"));
    }
  }
}

TEST_F(GateTest, VerificationOutcomes) {
  expectVerificationOutcomes(kKey);
}

// A token under the accepted key meets the same gate as one under the signing
// key: HS256 only, and behind it the admin and name checks. The service's own
// tokens are still signed with the signing key alone, and a key the service
// was not given is refused as always.
TEST_F(RotatingGateTest, AcceptedKeyTokensMeetTheSameRules) {
  const TokenPair pair = login();
  EXPECT_EQ(pair.access_token, issuedPair(kNow).access_token);
  EXPECT_EQ(pair.refresh_token, issuedPair(kNow).refresh_token);
  const std::string access = accessClaims(kNow);
  auto accepted = [](const std::string& claims, Algorithm alg = Algorithm::HS256) {
    return tokenUnder(kAcceptedKey, claims, alg);
  };
  expectAnswers({
      {"issued access token", pair.access_token, 200, 200},
      {"access token under the accepted key", accepted(access), 200, 200},
      {"HS384 under the accepted key", accepted(access, Algorithm::HS384), 0, 0},
      {"HS512 under the accepted key", accepted(access, Algorithm::HS512), 0, 0},
      {"admin false under the accepted key", accepted(R"({"admin":false,"name":"Jon Doe"})"), 200,
       401},
      {"refresh claims under the accepted key", accepted(refreshClaims(kNow)), 401, 401},
      {"under a third key", makeToken(hs256Header(), access, kAcceptedKey + "x"), 0, 0},
  });
}

// The gate admits HS256 only; behind it isAdmin wants the boolean true and the
// greeting a string name, each refusing with "Unauthorized".
TEST_F(GateTest, AlgorithmsAdminAndName) {
  const TokenPair pair = login();
  const std::string access = accessClaims(kNow);
  expectAnswers({
      {"issued access token", pair.access_token, 200, 200},
      {"another service's key", makeToken(hs256Header(), access, kAcceptedKey), 0, 0},
      {"HS384", makeToken(R"({"alg":"HS384"})", access, kKey, Algorithm::HS384), 0, 0},
      {"HS512", makeToken(R"({"alg":"HS512"})", access, kKey, Algorithm::HS512), 0, 0},
      {"HS256, then HS512, HS512 MAC",
       makeToken(R"({"alg":"HS256","alg":"HS512"})", access, kKey, Algorithm::HS512), 0, 0},
      {"refresh token", pair.refresh_token, 401, 401},
      {"claims null", token("null"), 401, 401},
      {"admin false", token(R"({"admin":false,"name":"Jon Doe"})"), 200, 401},
      {"admin absent", token(R"({"name":"Jon Doe"})"), 200, 401},
      {"admin string", token(R"({"admin":"true","name":"Jon Doe"})"), 200, 401},
      {"admin number", token(R"({"admin":1,"name":"Jon Doe"})"), 200, 401},
      {"admin true then false", token(R"({"admin":true,"admin":false,"name":"Jon Doe"})"), 200,
       401},
      {"admin false then true", token(R"({"admin":false,"admin":true,"name":"Jon Doe"})"), 200,
       200},
      {"name not a string", token(R"({"admin":true,"name":7})"), 401, 401},
  });
}

// A bearer token far beyond 64 KiB is read and judged like any other: its
// header field is bounded only by the limit of the whole head.
TEST_F(GateTest, LongTokensAreJudgedOnTheirMerits) {
  const std::string pad(100000, 'p');  // about 133 KB once encoded
  const std::string claims = R"({"admin":true,"name":"Jon Doe","pad":")" + pad + R"("})";
  const struct Case {
    const char* name;
    std::string token;
    int status;
    const char* body;
  } cases[] = {
      {"valid", token(claims), 200, kWelcome},
      {"other key", makeToken(hs256Header(), claims, "another key"), 401, kInvalid},
      {"refresh-like, no name", token(R"({"pad":")" + pad + R"("})"), 401, kUnauthorized},
      {"garbage", std::string(133000, 'x'), 401, kInvalid},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_GT(c.token.size(), 64u * 1024);
    auto r = bearer("/private", c.token);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.body, c.body);
  }
  // Claims too large for a request's own buffer spill to the heap; the memory
  // contexts reuse from one request to the next serves each alike.
  int welcomed = 0;
  for (int i = 0; i < 40; ++i) welcomed += bearer("/private", cases[0].token).body == kWelcome;
  EXPECT_EQ(welcomed, 40);
}

TEST_F(GateTest, AccessTokenExpiresAfterItsLastSecond) {
  const std::string access = login().access_token;
  clock_.set(at(kNow + 900, 999));
  EXPECT_EQ(bearer("/private", access).status, 200);
  clock_.set(at(kNow + 901));
  auto r = bearer("/private", access);
  EXPECT_EQ(r.status, 401);
  EXPECT_EQ(r.body, kInvalid);
}

TEST_F(GateTest, WrongMethodsNeverRunTheGate) {
  for (const char* path : {"/private", "/admin"}) {
    auto r = send(request("POST", path));
    EXPECT_EQ(r.status, 405) << path;
    EXPECT_EQ(r.body, R"({"message":"Method Not Allowed"})");
  }
}

TEST_F(GateTest, RejectionsAreNotLogged) {
  EXPECT_EQ(bearer("/private", "garbage").status, 401);
  EXPECT_EQ(get("/admin").status, 400);
  EXPECT_EQ(server_.log(), "");
}

}  // namespace
}  // namespace latchkey::testing
