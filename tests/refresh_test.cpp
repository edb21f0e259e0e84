// POST /token over real sockets: binding the token from JSON, XML and form
// bodies, and the 500 / 401 / 200 split.
#include "fingerprint.hpp"
#include "service_fixture.hpp"

namespace latchkey::testing {
namespace {

// Both bodies are compared byte for byte. kInternal answers a body that yields no token and a
// token that fails verification; kUnauthorized answers a token that verifies but whose subject is
// refused.
constexpr const char* kInternal = R"({"message":"Internal Server Error"})";
constexpr const char* kUnauthorized = R"({"message":"Unauthorized"})";

// The inherited constructors let the derived fixtures below hand their own ServiceSettings down to
// ServiceTest, so each one changes the service's settings and keeps the same helpers.
class RefreshTest : public ServiceTest {
 protected:
  using ServiceTest::ServiceTest;

  // Sends `body` unchanged. Callers paste tokens straight between JSON quotes, which needs no
  // escaping because a token consists of base64url characters and dots.
  Response json(const std::string& body, const std::string& type = "application/json") {
    return post("/token", type, body);
  }

  // Whatever verifyToken says of a token under `key` becomes one of two
  // answers: a pass a new pair, under the signing key, any failure 500
  // "Internal Server Error" (not a StatusError). The endpoint's selector gives
  // its keys for every HMAC, so the HS384 token that an HS256-only selector
  // refuses is exchanged here.
  void expectVerificationOutcomes(const std::string& key) {
    const auto tokens = oneTokenPerOutcome(key, kNow);
    expectOneTokenPerOutcome(tokens, HmacKey(key), kNow);
    for (const auto& t : tokens) {
      SCOPED_TRACE(outcome(t.failure));
      auto r = json(R"({"refresh_token":")" + t.token + R"("})");
      // An empty failure marks the token that passes. KeyRefused joins it because that refusal
      // belongs to the HS256-only selector and not to this endpoint; each remaining failure must
      // give 500.
      if (!t.failure || *t.failure == TokenFailure::KeyRefused) {
        EXPECT_EQ(r.status, 200) << r.body;
        const TokenPair issued = pairOf(r);
        // Whole tokens can be compared because an HMAC signature is deterministic and the
        // service's clock stands at kNow: equal claims, header and key give equal bytes.
        EXPECT_EQ(issued.access_token, issuedPair(kNow).access_token);
        EXPECT_EQ(issued.refresh_token, issuedPair(kNow).refresh_token);
      } else {
        EXPECT_EQ(r.status, 500) << r.body;
        EXPECT_EQ(r.body, kInternal);
      }
    }
    // A refused token is an ordinary answer even when its status is 500, so none of these requests
    // may leave a line in the service's log.
    EXPECT_EQ(server_.log(), "");
  }
};

// The service during a key rotation: tokens under kAcceptedKey pass as well.
class RotatingRefreshTest : public RefreshTest {
 protected:
  RotatingRefreshTest() : RefreshTest(ServiceSettings{kKey, kPassword, kAcceptedKey}) {}
};

TEST_F(RefreshTest, TradesARefreshTokenForANewPair) {
  const TokenPair first = login();
  // Moving the clock makes the new pair's expiry differ from the first one's. At an unchanged time
  // the service would issue identical tokens, and the claims below could not tell a new pair from
  // the old.
  clock_.set(at(kNow + 60));
  auto r = json(R"({"refresh_token":")" + first.refresh_token + R"("})");
  ASSERT_EQ(r.status, 200) << r.body;
  TokenPair next = pairOf(r);
  EXPECT_EQ(claimsOf(next.access_token), accessClaims(kNow + 60));
  EXPECT_EQ(claimsOf(next.refresh_token), refreshClaims(kNow + 60));
  // The same token again, and the new access token on the gate.
  EXPECT_EQ(json(R"({"refresh_token":")" + first.refresh_token + R"("})").status, 200);
  EXPECT_EQ(bearer("/admin", next.access_token).body, "Welcome Jon Doe!");
}

// Lifetimes other than the defaults, as ACCESS_TOKEN_SECONDS and
// REFRESH_TOKEN_SECONDS set them.
class LifetimeRefreshTest : public RefreshTest {
 protected:
  // The settings are positional: the empty braces leave the accepted key unset so that the
  // lifetimes land in the fourth place, 60 seconds for the access token and 3600 for the refresh
  // token.
  LifetimeRefreshTest()
      : RefreshTest(ServiceSettings{kKey, kPassword, {}, TokenLifetimes{60, 3600}}) {}
};

TEST_F(LifetimeRefreshTest, LoginAndRefreshIssueWithTheSetLifetimes) {
  const TokenPair first = login();
  EXPECT_EQ(claimsOf(first.access_token), R"({"admin":true,"exp":)" + std::to_string(kNow + 60) +
                                              R"(,"name":"Jon Doe","sub":1})");
  EXPECT_EQ(claimsOf(first.refresh_token),
            R"({"exp":)" + std::to_string(kNow + 3600) + R"(,"sub":1})");
  // The refresh token lasts its hour, past the access token's minute.
  clock_.set(at(kNow + 3600));
  // The access token expired at kNow + 60, so the gate answers 401. The refresh token is at
  // exactly its expiry second, kNow + 3600, and is still exchanged below: the expiry second itself
  // counts as valid.
  EXPECT_EQ(bearer("/private", first.access_token).status, 401);
  auto r = json(R"({"refresh_token":")" + first.refresh_token + R"("})");
  ASSERT_EQ(r.status, 200) << r.body;
  const TokenPair next = pairOf(r);
  // New lifetimes count from the moment of the exchange, not from the login: 3600 + 60 = 3660 for
  // the access token, and 3600 + 3600 = 7200 for the refresh token.
  EXPECT_EQ(claimsOf(next.access_token), R"({"admin":true,"exp":)" + std::to_string(kNow + 3660) +
                                             R"(,"name":"Jon Doe","sub":1})");
  EXPECT_EQ(claimsOf(next.refresh_token),
            R"({"exp":)" + std::to_string(kNow + 7200) + R"(,"sub":1})");
  // One second past the first refresh token's expiry. At this endpoint an expired token gives 500,
  // whereas the gate answered 401 for the expired access token above.
  clock_.set(at(kNow + 3601));
  EXPECT_EQ(json(R"({"refresh_token":")" + first.refresh_token + R"("})").status, 500);
}

// One request to /token and its expected status. Every token in the binding table has an
// acceptable subject, so the rows expect 200 or 500 and no 401.
struct Case {
  const char* name;
  std::string contentType;
  std::string body;
  int status;
};

TEST_F(RefreshTest, BodyBinding) {
  // A single login serves the whole table, which works because an exchange does not use up the
  // refresh token. The clock stays put, so expiry plays no part in any row.
  const TokenPair pair = login();
  const std::string t = pair.refresh_token;
  const std::string pairBody =
      R"({"access_token":")" + pair.access_token + R"(","refresh_token":")" + t + R"("})";
  const std::string form = "application/x-www-form-urlencoded";
  const Case cases[] = {
      {"JSON", "application/json", R"({"refresh_token":")" + t + R"("})", 200},
      {"the whole posted pair", "application/json", pairBody, 200},
      {"an access token", "application/json", R"({"refresh_token":")" + pair.access_token + R"("})",
       200},
      {"name in capitals", "application/json", R"({"REFRESH_TOKEN":")" + t + R"("})", 200},
      {"name with long s", "application/json", "{\"refre\xc5\xbfh_token\":\"" + t + "\"}", 200},
      {"the field's own name", "application/json", R"({"RefreshToken":")" + t + R"("})", 500},
      {"charset parameter", "application/json; charset=utf-8",
       R"({"refresh_token":")" + t + R"("})", 200},
      {"media type in capitals", "Application/JSON", R"({"refresh_token":")" + t + R"("})", 500},
      {"bytes after the object", "application/json",
       R"({"refresh_token":")" + t + R"("} trailing junk)", 200},
      {"closing brace missing", "application/json", R"({"refresh_token":")" + t + R"(")", 500},
      {"a number", "application/json", R"({"refresh_token":123})", 500},
      {"string, then a number", "application/json",
       R"({"refresh_token":")" + t + R"(","refresh_token":1})", 200},
      {"not an object", "application/json", R"([")" + t + R"("])", 500},
      {"lone surrogate escape elsewhere", "application/json",
       R"({"x":"\ud800","refresh_token":")" + t + R"("})", 200},
      {"exponent beyond an int elsewhere", "application/json",
       R"({"x":1e99999999999,"refresh_token":")" + t + R"("})", 200},
      {"escaped", "application/json",
       R"({"refresh_token":")" + t.substr(0, 5) + R"(\u0041)" + t.substr(6) + R"("})",
       t[5] == 'A' ? 200 : 500},
      {"XML", "application/xml", "<r><RefreshToken>" + t + "</RefreshToken></r>", 200},
      {"text/xml", "text/xml",
       "<?xml version=\"1.0\"?><r><RefreshToken>" + t + "</RefreshToken></r>", 200},
      {"XML CDATA", "application/xml", "<r><RefreshToken><![CDATA[" + t + "]]></RefreshToken></r>",
       200},
      {"XML namespace", "application/xml",
       "<r xmlns:a=\"urn:x\"><a:RefreshToken>" + t + "</a:RefreshToken></r>", 200},
      {"XML other name", "application/xml", "<r><refresh_token>" + t + "</refresh_token></r>", 500},
      {"XML untrimmed", "application/xml", "<r><RefreshToken> " + t + "</RefreshToken></r>", 500},
      {"XML with a document type", "application/xml",
       "<!DOCTYPE r [<!ENTITY e \"x\">]><r><RefreshToken>" + t + "</RefreshToken></r>", 200},
      {"XML entity declared for the token", "application/xml",
       "<!DOCTYPE r [<!ENTITY e \"" + t + "\">]><r><RefreshToken>&e;</RefreshToken></r>", 500},
      {"XML token completed before a syntax error", "application/xml",
       "<r><RefreshToken>" + t + "</RefreshToken><oops></r>", 200},
      {"form", form, "RefreshToken=" + t, 200},
      {"form, name in lower case", form, "refreshtoken=" + t, 200},
      {"form, JSON name", form, "refresh_token=" + t, 500},
      {"form, Kelvin sign lower-cases to k", form, "RefreshTo%E2%84%AAen=" + t, 200},
      {"form, long s does not lower-case to s", form, "Refre%C5%BFhToken=" + t, 500},
      {"form, exact name wins over an earlier lower-cased one", form,
       "refreshtoken=x&RefreshToken=" + t, 200},
      {"form, first of the lower-cased names", form, "refreshtoken=" + t + "&REFRESHTOKEN=x", 200},
      {"form with a malformed pair", form, "RefreshToken=" + t + "&x=%zz", 500},
      {"multipart", "multipart/form-data; boundary=b",
       "--b\r\nContent-Disposition: form-data; name=\"RefreshToken\"\r\n\r\n" + t + "\r\n--b--\r\n",
       200},
      {"empty body", "application/json", "", 500},
      {"no Content-Type", "", R"({"refresh_token":")" + t + R"("})", 500},
      {"text/plain", "text/plain", R"({"refresh_token":")" + t + R"("})", 500},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = post("/token", c.contentType, c.body);
    EXPECT_EQ(r.status, c.status) << r.body;
    if (c.status == 500) {
      EXPECT_EQ(r.body, kInternal);
    }
  }
}

TEST_F(RefreshTest, QueryStringOnlyCountsWithABody) {
  const std::string t = login().refresh_token;
  const std::string form = "application/x-www-form-urlencoded";
  EXPECT_EQ(post("/token?RefreshToken=" + t, form, "").status, 500);
  // The body holds an unrelated field, so the token can come only from the query string. With the
  // empty body above, the same query gives 500.
  EXPECT_EQ(post("/token?RefreshToken=" + t, form, "other=1").status, 200);
}

TEST_F(RefreshTest, TheAuthorizationHeaderIsIgnored) {
  const std::string access = login().access_token;
  // BodyBinding shows that an access token is exchanged when it arrives in the body, so the 500
  // here comes from its place in the header and not from its kind.
  auto r = post("/token", "", "", {"Authorization: Bearer " + access});
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(r.body, kInternal);
}

TEST_F(RefreshTest, ChunkedJsonBody) {
  const std::string t = login().refresh_token;
  const std::string body = R"({"refresh_token":")" + t + R"("})";
  auto chunk = [](const std::string& data) {
    char size[16];
    // Chunk sizes are written in hexadecimal without a prefix: the 20 bytes of the first chunk are
    // announced as "14".
    std::snprintf(size, sizeof size, "%zx", data.size());
    return std::string(size) + "\r\n" + data + "\r\n";
  };
  // The text before the token is 18 bytes long, so the split at 20 falls two characters into the
  // token. The service has to join the chunks before it reads the JSON. The zero-sized chunk ends
  // the body.
  auto r = send(
      "POST /token HTTP/1.1\r\nHost: t\r\nContent-Type: application/json\r\n"
      "Transfer-Encoding: chunked\r\n\r\n" +
      chunk(body.substr(0, 20)) + chunk(body.substr(20)) + "0\r\n\r\n");
  EXPECT_EQ(r.status, 200) << r.body;
}

TEST_F(RefreshTest, VerificationOutcomes) {
  expectVerificationOutcomes(kKey);
}

// Every HMAC under the accepted key is exchanged, for a pair under the signing
// key; the subject rule holds as under the signing key, and a key the service
// was not given is refused as always.
TEST_F(RotatingRefreshTest, AcceptedKeyTokensMeetTheSameRules) {
  // Claims as issued a minute ago: with the default lifetime of 86400 seconds they still have
  // 86340 to run. The "expired" row goes back 86401 seconds, which puts its expiry one second
  // before kNow.
  const std::string refresh = refreshClaims(kNow - 60);
  auto accepted = [](const std::string& claims, Algorithm alg = Algorithm::HS256) {
    return tokenUnder(kAcceptedKey, claims, alg);
  };
  // The "sub 2" claims have no expiry and still reach the subject rule, as their 401 shows. A
  // failed verification, such as the expired token or the third key, would give 500 instead.
  const struct TokenCase {
    const char* name;
    std::string token;
    int status;
  } cases[] = {
      {"HS256", accepted(refresh), 200},
      {"HS384", accepted(refresh, Algorithm::HS384), 200},
      {"HS512", accepted(refresh, Algorithm::HS512), 200},
      {"sub 2", accepted(R"({"sub":2})"), 401},
      {"expired", accepted(refreshClaims(kNow - 86401)), 500},
      {"under a third key", makeToken(hs256Header(), refresh, kAcceptedKey + "x"), 500},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = json(R"({"refresh_token":")" + c.token + R"("})");
    EXPECT_EQ(r.status, c.status) << r.body;
    if (c.status == 200) {
      const TokenPair issued = pairOf(r);
      EXPECT_EQ(issued.access_token, issuedPair(kNow).access_token);
      EXPECT_EQ(issued.refresh_token, issuedPair(kNow).refresh_token);
    } else {
      EXPECT_EQ(r.body, c.status == 401 ? kUnauthorized : kInternal);
    }
  }
}

TEST_F(RefreshTest, AlgorithmsAndSubject) {
  const std::string header = hs256Header();
  // Ten seconds ahead of the clock, so that the key, the algorithm or the subject decides each row
  // and expiry does not.
  const std::string exp = std::to_string(kNow + 10);
  auto claims = [&](const std::string& sub) {
    return R"({"exp":)" + exp + R"(,"sub":)" + sub + "}";
  };
  auto t = [&](const std::string& c) { return makeToken(header, c, kKey); };
  // A numeric subject is cut to its whole part before it is compared with 1: 1.9 passes, while
  // 0.99 becomes 0 and is refused. Missing and non-numeric subjects get 401 too, since the token
  // itself verified. Of two "alg" members the last one counts. kAcceptedKey is not configured in
  // this fixture, so a token under it fails verification with 500.
  struct TokenCase {
    const char* name;
    std::string token;
    int status;
  } cases[] = {
      {"another service's key", makeToken(header, claims("1"), kAcceptedKey), 500},
      {"HS384", makeToken(R"({"alg":"HS384"})", claims("1"), kKey, Algorithm::HS384), 200},
      {"HS512", makeToken(R"({"alg":"HS512"})", claims("1"), kKey, Algorithm::HS512), 200},
      {"HS256, then HS512, HS512 MAC",
       makeToken(R"({"alg":"HS256","alg":"HS512"})", claims("1"), kKey, Algorithm::HS512), 200},
      {"sub 1", t(claims("1")), 200},
      {"sub 1.0", t(claims("1.0")), 200},
      {"sub 1e0", t(claims("1e0")), 200},
      {"sub 1.9", t(claims("1.9")), 200},
      {"sub 2", t(claims("2")), 401},
      {"sub 0.99", t(claims("0.99")), 401},
      {"sub -1", t(claims("-1")), 401},
      {"sub 1e30", t(claims("1e30")), 401},
      {"sub string", t(claims("\"1\"")), 401},
      {"sub true", t(claims("true")), 401},
      {"sub null", t(claims("null")), 401},
      {"no sub", t(R"({"exp":)" + exp + "}"), 401},
      {"claims null", t("null"), 401},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = json(R"({"refresh_token":")" + c.token + R"("})");
    EXPECT_EQ(r.status, c.status) << r.body;
    if (c.status != 200) {
      EXPECT_EQ(r.body, c.status == 401 ? kUnauthorized : kInternal);
    }
  }
  EXPECT_EQ(server_.log(), "");
}

// Issued tokens with the subject as a string, as TOKEN_SUBJECT=string sets.
class StringSubjectRefreshTest : public RefreshTest {
 protected:
  // The two empty braces leave the accepted key unset and the lifetimes at their defaults, the 900
  // and 86400 seconds that the test below expects.
  StringSubjectRefreshTest()
      : RefreshTest(ServiceSettings{kKey, kPassword, {}, {}, Subject::String}) {}
};

TEST_F(StringSubjectRefreshTest, LoginAndRefreshIssueTheStringSubject) {
  // The members stand in alphabetical order because the test compares whole tokens: any other
  // order or spacing would change both the encoded claims and the signature.
  const std::string access =
      R"({"admin":true,"exp":)" + std::to_string(kNow + 900) + R"(,"name":"Jon Doe","sub":"1"})";
  const std::string refresh = R"({"exp":)" + std::to_string(kNow + 86400) + R"(,"sub":"1"})";
  const TokenPair first = login();
  EXPECT_EQ(first.access_token, makeToken(hs256Header(), access, kKey));
  EXPECT_EQ(first.refresh_token, makeToken(hs256Header(), refresh, kKey));
  // The exchange proves that the string subject is accepted back. With the clock unmoved, it must
  // return the very same pair as the login.
  auto r = json(R"({"refresh_token":")" + first.refresh_token + R"("})");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(pairOf(r).access_token, first.access_token);
  EXPECT_EQ(pairOf(r).refresh_token, first.refresh_token);
  EXPECT_EQ(bearer("/admin", first.access_token).body, "Welcome Jon Doe!");
}

// Issued tokens that name the signing key's fingerprint, as TOKEN_KEY_ID=fingerprint sets,
// beside a second accepted key.
constexpr std::string_view kRotatingKey = "the key being rotated in or out";

TEST(KeyIdService, IssuedTokensNameTheSigningKeyAndEveryKidKeepsItsVerdict) {
  constexpr std::string_view kSecond = kRotatingKey;
  // The using declarations make the fixture's protected helpers public, so that the test body,
  // which is not a member here, can call them. GoogleTest does not run this object and calls no
  // SetUp on it: the service must be ready once the constructor returns.
  struct Fixture : RefreshTest {
    using RefreshTest::bearer;
    using RefreshTest::json;
    using RefreshTest::login;
    using RefreshTest::pairOf;
    Fixture()
        : RefreshTest(
              ServiceSettings{kKey, kPassword, std::string(kRotatingKey), {}, {}, 0, true}) {}
    // Needed because TestBody is pure virtual in testing::Test; without an override the fixture
    // could not be created as a local object.
    void TestBody() override {}
  } service;
  const std::string header =
      R"({"alg":"HS256","kid":")" + keyFingerprint(kKey) + R"(","typ":"JWT"})";
  const std::string access =
      R"({"admin":true,"exp":)" + std::to_string(kNow + 900) + R"(,"name":"Jon Doe","sub":1})";
  const std::string refresh = R"({"exp":)" + std::to_string(kNow + 86400) + R"(,"sub":1})";
  const TokenPair first = service.login();
  EXPECT_EQ(first.access_token, makeToken(header, access, kKey));
  EXPECT_EQ(first.refresh_token, makeToken(header, refresh, kKey));
  auto r = service.json(R"({"refresh_token":")" + first.refresh_token + R"("})");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(Fixture::pairOf(r).access_token, first.access_token);
  // Any kid, naming either key, neither, or not a string, leaves the verdict to the signature.
  for (const std::string& kid :
       {"\"" + keyFingerprint(kSecond) + "\"", "\"" + keyFingerprint(kKey) + "\"",
        std::string(R"("0000000000000000")"), std::string("7"), std::string(R"({"a":1})")}) {
    SCOPED_TRACE(kid);
    // `kid` is pasted in as raw JSON, so the list supplies the quotes for the string values, while
    // 7 and the object go in bare.
    const std::string h = R"({"alg":"HS256","kid":)" + kid + R"(,"typ":"JWT"})";
    // Each kid meets a signature under both keys, so at least one of the two pairings does not
    // match the kid. A service that picked its key by the kid alone would refuse that token.
    EXPECT_EQ(service.bearer("/admin", makeToken(h, access, kSecond)).body, "Welcome Jon Doe!");
    EXPECT_EQ(service.bearer("/admin", makeToken(h, access, kKey)).body, "Welcome Jon Doe!");
    EXPECT_EQ(service.bearer("/admin", makeToken(h, access, "a third key")).status, 401);
  }
}

// The subject rule with the numeric subject (the default) and the string one.
TEST(SubjectRule, NumberAlwaysAndTheStringOneOnlyWhenIssued) {
  struct Case {
    const char* sub;
    int number;  // the status without the setting
    int string;  // with TOKEN_SUBJECT=string
  } cases[] = {
      {"1", 200, 200},       {"\"1\"", 401, 200},     {"\"01\"", 401, 401},
      {"\"1.0\"", 401, 401}, {"\" 1\"", 401, 401},    {"\"1\\u0000\"", 401, 401},
      {"2", 401, 401},       {"\"2\"", 401, 401},     {"1.0", 200, 200},
      {"[\"1\"]", 401, 401}, {"{\"1\":1}", 401, 401},
  };
  for (const Subject subject : {Subject::Number, Subject::String}) {
    // Declared inside the loop so that each subject setting gets a service of its own, destroyed
    // before the next one is built.
    struct Fixture : RefreshTest {
      using RefreshTest::json;
      explicit Fixture(Subject s) : RefreshTest(ServiceSettings{kKey, kPassword, {}, {}, s}) {}
      void TestBody() override {}
    } service(subject);
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(c.sub) + (subject == Subject::String ? " string" : " number"));
      const std::string claims =
          R"({"exp":)" + std::to_string(kNow + 10) + R"(,"sub":)" + c.sub + "}";
      auto r =
          service.json(R"({"refresh_token":")" + makeToken(hs256Header(), claims, kKey) + R"("})");
      EXPECT_EQ(r.status, subject == Subject::String ? c.string : c.number) << r.body;
    }
  }
}

}  // namespace
}  // namespace latchkey::testing
