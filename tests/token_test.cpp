/*
 * Pins down the exact bytes that TokenIssuer produces and what verifyToken makes of them. The
 * issuing tests feed a ScriptedClock to an issuer, cut the resulting tokens with split() and
 * compare the decoded claims with literals and the signatures with testing::hmac. Verification
 * takes its key from acceptAll and its time as an argument, so expiry can be tested to the second
 * without waiting. The closing tests verify published RFC tokens, which the issuer had no part in
 * making.
 */
#include "token.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "tokens.hpp"

namespace latchkey {
namespace {

using namespace std::chrono_literals;
using testing::b64url;
using testing::b64urlDecode;
using testing::outcome;

using TimePoint = std::chrono::system_clock::time_point;

constexpr std::string_view kKey = "a signing key for the issuance tests";
// The default expiries, kT + 900 and kT + 86400, have ten digits as well, which the fixed token
// sizes below depend on.
constexpr std::int64_t kT = 1'700'000'000;  // a whole second with ten digits
constexpr std::string_view kHeaderSegment = "eyJhbGciOiJIUzI1NiIsInR5cCI6IkpXVCJ9";

TimePoint at(std::chrono::milliseconds sinceEpoch) {
  return TimePoint(sinceEpoch);
}
TimePoint atSecond(std::int64_t s, std::chrono::milliseconds plus = 0ms) {
  return at(std::chrono::seconds(s) + plus);
}

// A clock that gives the scripted readings in turn and counts them.
class ScriptedClock {
 public:
  explicit ScriptedClock(std::vector<TimePoint> readings) : readings_(std::move(readings)) {}
  // The returned function points back at this object, so the ScriptedClock must stay in place and
  // outlive every issuer that uses it.
  Clock clock() {
    // Once the script runs out, the last reading repeats: with one reading, calls 0 and 1 both
    // take index 0, so a single entry serves a whole pair. calls_ keeps rising past the end, and
    // an empty script throws from at().
    return [this] { return readings_.at(std::min(calls_++, readings_.size() - 1)); };
  }
  std::size_t calls() const { return calls_; }

 private:
  std::vector<TimePoint> readings_;
  std::size_t calls_ = 0;
};

struct Segments {
  std::string header, claims, signature;
};

// Expects the two dots of a compact token and leaves the parts encoded. For "h.c.s" the dots are
// at 1 and 3, so the claims are substr(2, 1). A third dot would stay in the signature.
Segments split(const std::string& token) {
  const auto a = token.find('.');
  const auto b = token.find('.', a + 1);
  return {token.substr(0, a), token.substr(a + 1, b - a - 1), token.substr(b + 1)};
}

// Offers the same key whatever algorithm the token names. The selector holds a reference, so the
// key must outlive it.
KeySelector acceptAll(const HmacKey& key) {
  return [&key](Algorithm) { return &key; };
}

// A reading of kT + 0.999 s must still give kT, where rounding to the nearest second would give kT
// + 1. Before the epoch the direction matters: -300 ms floors to -1, while plain integer division
// would give 0.
TEST(Clock, UnixSecondsDropsTheFraction) {
  EXPECT_EQ(unixSeconds(atSecond(kT, 700ms)), kT);
  EXPECT_EQ(unixSeconds(atSecond(kT, 999ms)), kT);
  EXPECT_EQ(unixSeconds(atSecond(kT)), kT);
  // Rounded down, also before the epoch.
  EXPECT_EQ(unixSeconds(at(-300ms)), -1);
  // The system clock reads the wall clock.
  const std::int64_t before = unixSeconds(std::chrono::system_clock::now());
  const std::int64_t reading = unixSeconds(systemClock()());
  // The reading is taken after `before`, so it cannot be smaller on a steady clock; the five
  // seconds leave room for a slow run.
  EXPECT_GE(reading, before);
  EXPECT_LE(reading, before + 5);
}

// Converting an out-of-range double with a plain cast is undefined in C++, so these results have
// to be settled by the function itself. Doubles are 1024 apart just below 2^63 and 2048 apart just
// above it, which makes the cases at 2^63 - 1024 and -2^63 - 2048 the nearest neighbours of the
// limits. The minimum is therefore ambiguous: it is the result for -2^63 and also for everything
// out of range.
TEST(Clock, TruncateToInt64) {
  constexpr auto kMin = std::numeric_limits<std::int64_t>::min();
  const struct {
    double x;
    std::int64_t t;
  } cases[] = {
      {0.0, 0},
      {-0.0, 0},
      {0.9, 0},
      {-0.9, 0},
      {1.9, 1},
      {-1.9, -1},
      {1e18, 1'000'000'000'000'000'000},
      // The largest double below 2^63, and -2^63 itself, are in range.
      {9223372036854774784.0, 9223372036854774784},
      {-9223372036854775808.0, kMin},
      {-9223372036854774784.0, -9223372036854774784},
      // 2^63 and beyond, on either side, give the minimum.
      {9223372036854775808.0, kMin},
      {1e19, kMin},
      {-1e19, kMin},
      {-9223372036854777856.0, kMin},
      {std::numeric_limits<double>::infinity(), kMin},
      {-std::numeric_limits<double>::infinity(), kMin},
      {std::numeric_limits<double>::quiet_NaN(), kMin},
  };
  for (const auto& c : cases) EXPECT_EQ(truncateToInt64(c.x), c.t) << c.x;
}

class IssueTest : public ::testing::Test {
 protected:
  // Built from the same bytes as kKey, so the tests can recompute a signature from kKey with
  // testing::hmac.
  const HmacKey key_{std::string(kKey)};
};

TEST_F(IssueTest, IssuedFormatByteForByte) {
  ScriptedClock clock({atSecond(kT)});
  const TokenIssuer issuer(key_, clock.clock());
  const auto pair = testing::issuePair(issuer);
  const std::string& access = pair.access_token;
  const std::string& refresh = pair.refresh_token;

  // Unpadded base64url turns the 27 header bytes into 36 characters, the 56 claim bytes into 75
  // and the 32 MAC bytes into 43; with two dots that makes 156. The refresh token has 26 claim
  // bytes, hence 35 characters and 116 in total.
  EXPECT_EQ(access.size(), 156u);
  EXPECT_EQ(refresh.size(), 116u);
  for (const std::string* token : {&access, &refresh}) {
    const Segments s = split(*token);
    EXPECT_EQ(s.header, kHeaderSegment);
    EXPECT_EQ(b64urlDecode(s.header), R"({"alg":"HS256","typ":"JWT"})");
    EXPECT_EQ(s.signature.size(), 43u);
    EXPECT_EQ(token->find('='), std::string::npos);
    // The signature is HMAC-SHA256 over the first two segments as sent.
    EXPECT_EQ(s.signature,
              b64url(testing::hmac(Algorithm::HS256, kKey, s.header + "." + s.claims)));
  }
  EXPECT_EQ(split(access).claims.size(), 75u);
  EXPECT_EQ(split(refresh).claims.size(), 35u);
  EXPECT_EQ(b64urlDecode(split(access).claims),
            R"({"admin":true,"exp":1700000900,"name":"Jon Doe","sub":1})");
  EXPECT_EQ(b64urlDecode(split(refresh).claims), R"({"exp":1700086400,"sub":1})");
}

// Both readings lie within second kT, so the expiries must equal those of a reading at kT exactly.
// Rounding the sum up would show as 1700000901.
TEST_F(IssueTest, ExpiryDropsTheFractionOfTheReading) {
  ScriptedClock clock({atSecond(kT, 700ms), atSecond(kT, 999ms)});
  const TokenIssuer issuer(key_, clock.clock());
  const auto pair = testing::issuePair(issuer);
  EXPECT_EQ(b64urlDecode(split(pair.access_token).claims),
            R"({"admin":true,"exp":1700000900,"name":"Jon Doe","sub":1})");
  EXPECT_EQ(b64urlDecode(split(pair.refresh_token).claims), R"({"exp":1700086400,"sub":1})");
}

TEST_F(IssueTest, RefreshExpiryComesFromASecondReading) {
  // The second reading falls in the next second: the refresh token's expiry
  // moves with it, the access token's does not.
  ScriptedClock clock({atSecond(kT, 900ms), atSecond(kT + 1, 100ms)});
  const TokenIssuer issuer(key_, clock.clock());
  const auto pair = testing::issuePair(issuer);
  // One reading for each token, and none besides.
  EXPECT_EQ(clock.calls(), 2u);
  EXPECT_EQ(b64urlDecode(split(pair.access_token).claims),
            R"({"admin":true,"exp":1700000900,"name":"Jon Doe","sub":1})");
  EXPECT_EQ(b64urlDecode(split(pair.refresh_token).claims), R"({"exp":1700086401,"sub":1})");
}

// The empty lifetimes stand for the defaults of 900 and 86400 seconds. The other cases include
// equal lifetimes for both tokens, so neither is assumed to outlast the other.
TEST_F(IssueTest, LifetimesSetTheExpiryOfEachToken) {
  struct Case {
    TokenLifetimes lifetimes;
    std::int64_t accessExp, refreshExp;
  } cases[] = {
      {{}, kT + 900, kT + 86400},
      {{1, 1}, kT + 1, kT + 1},
      {{1, 31536000}, kT + 1, kT + 31536000},
      {{31536000, 31536000}, kT + 31536000, kT + 31536000},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.lifetimes.access) + "/" + std::to_string(c.lifetimes.refresh));
    // Both readings sit 999 ms into the second, so an expiry that kept the fraction or rounded it
    // would miss the expected value.
    ScriptedClock clock({atSecond(kT, 999ms), atSecond(kT, 999ms)});
    const auto pair = testing::issuePair(TokenIssuer(key_, clock.clock(), c.lifetimes));
    EXPECT_EQ(
        b64urlDecode(split(pair.access_token).claims),
        R"({"admin":true,"exp":)" + std::to_string(c.accessExp) + R"(,"name":"Jon Doe","sub":1})");
    EXPECT_EQ(b64urlDecode(split(pair.refresh_token).claims),
              R"({"exp":)" + std::to_string(c.refreshExp) + R"(,"sub":1})");
    // Valid to the end of the expiry second, and not after it.
    EXPECT_EQ(outcome(verifyToken(pair.access_token, acceptAll(key_), c.accessExp)), "pass");
    // The two tokens probe opposite sides of the limit: the access token at its last valid second,
    // the refresh token one second past its own.
    EXPECT_EQ(outcome(verifyToken(pair.refresh_token, acceptAll(key_), c.refreshExp + 1)),
              describe(TokenFailure::Expired));
  }
}

// The quotes around the subject are the whole difference in the claims. The signature has to
// follow them, so it is recomputed here over the segments actually sent.
TEST_F(IssueTest, StringSubjectChangesOnlyTheSubject) {
  ScriptedClock clock({atSecond(kT), atSecond(kT)});
  const auto pair = testing::issuePair(TokenIssuer(key_, clock.clock(), {}, Subject::String));
  for (const std::string* token : {&pair.access_token, &pair.refresh_token}) {
    EXPECT_EQ(split(*token).header, kHeaderSegment);
    EXPECT_EQ(split(*token).signature,
              b64url(testing::hmac(Algorithm::HS256, kKey,
                                   split(*token).header + "." + split(*token).claims)));
  }
  EXPECT_EQ(b64urlDecode(split(pair.access_token).claims),
            R"({"admin":true,"exp":1700000900,"name":"Jon Doe","sub":"1"})");
  EXPECT_EQ(b64urlDecode(split(pair.refresh_token).claims), R"({"exp":1700086400,"sub":"1"})");
}

TEST_F(IssueTest, KeyIdChangesOnlyTheHeader) {
  // Two issuers read this clock twice each, so four readings are scripted, all alike to keep the
  // claims comparable.
  ScriptedClock clock({atSecond(kT), atSecond(kT), atSecond(kT), atSecond(kT)});
  const auto plain = testing::issuePair(TokenIssuer(key_, clock.clock()));
  // Signed by a key prepared for the header, as the service's is.
  const HmacKey prepared = tokenKey(kKey, "0123456789abcdef");
  const auto named = testing::issuePair(
      TokenIssuer(prepared, clock.clock(), {}, Subject::Number, "0123456789abcdef"));
  const std::pair<const std::string*, const std::string*> tokens[] = {
      {&plain.access_token, &named.access_token}, {&plain.refresh_token, &named.refresh_token}};
  for (const auto& [before, token] : tokens) {
    const Segments s = split(*token);
    EXPECT_EQ(b64urlDecode(s.header), R"({"alg":"HS256","kid":"0123456789abcdef","typ":"JWT"})");
    // Comparing the encoded form as well pins the exact characters sent, not just the text they
    // decode to.
    EXPECT_EQ(s.header, b64url(R"({"alg":"HS256","kid":"0123456789abcdef","typ":"JWT"})"));
    EXPECT_EQ(s.claims, split(*before).claims);
    EXPECT_EQ(s.signature,
              b64url(testing::hmac(Algorithm::HS256, kKey, s.header + "." + s.claims)));
    // Claims and signature keep their lengths, so only the header accounts for the growth: 52
    // bytes encode to 70 characters instead of 36, which takes the access token from 156 to 190.
    EXPECT_EQ(token->size(), before->size() + s.header.size() - kHeaderSegment.size());
  }
}

// Nothing random or unique goes into a token: the same key and the same whole second give the same
// bytes. Code that needs to tell two such pairs apart cannot do so by their tokens.
TEST_F(IssueTest, SameSecondGivesIdenticalPairs) {
  ScriptedClock first({atSecond(kT, 10ms), atSecond(kT, 20ms)});
  ScriptedClock second({atSecond(kT, 500ms), atSecond(kT, 990ms)});
  const auto a = testing::issuePair(TokenIssuer(key_, first.clock()));
  const auto b = testing::issuePair(TokenIssuer(key_, second.clock()));
  EXPECT_EQ(a.access_token, b.access_token);
  EXPECT_EQ(a.refresh_token, b.refresh_token);
}

TEST_F(IssueTest, AnotherKeyChangesOnlyTheSignature) {
  const HmacKey other("another signing key");
  ScriptedClock c1({atSecond(kT)});
  ScriptedClock c2({atSecond(kT)});
  const auto a = testing::issuePair(TokenIssuer(key_, c1.clock()));
  const auto b = testing::issuePair(TokenIssuer(other, c2.clock()));
  // The pairs hold copies of the strings, and each is split afresh to compare like segments.
  for (const auto& [x, y] :
       {std::pair{a.access_token, b.access_token}, std::pair{a.refresh_token, b.refresh_token}}) {
    EXPECT_EQ(split(x).header, split(y).header);
    EXPECT_EQ(split(x).claims, split(y).claims);
    EXPECT_NE(split(x).signature, split(y).signature);
  }
}

TEST_F(IssueTest, SigningFailureIsReturned) {
  HmacKey source(std::string{kKey});
  const HmacKey taken(std::move(source));  // leaves `source` without a key
  ScriptedClock clock({atSecond(kT)});
  TokenPair pair;
  // Calls generateTokenPair directly, because this test needs the Outcome and not just the pair.
  const http::Outcome result = TokenIssuer(source, clock.clock()).generateTokenPair(pair);
  // An internal failure: failed, with no status of its own to answer.
  EXPECT_TRUE(result.failed());
  EXPECT_EQ(result.status(), nullptr);
}

TEST_F(IssueTest, IssuedTokensVerifyWithTheirTypes) {
  ScriptedClock clock({atSecond(kT)});
  const auto pair = testing::issuePair(TokenIssuer(key_, clock.clock()));

  auto access = verifyToken(pair.access_token, acceptAll(key_), kT);
  // Must stop the test on failure, since std::get on the other alternative would throw.
  ASSERT_EQ(outcome(access), "pass");
  const ParsedToken& a = std::get<ParsedToken>(access);
  EXPECT_EQ(a.algorithm, Algorithm::HS256);
  EXPECT_EQ(a.header.at("typ"), "JWT");
  // Boost.JSON's get_double does not check the kind, so the assertion has to come first. Numbers
  // arrive as doubles, which hold whole seconds of this size exactly, so the expiry can be
  // compared with EXPECT_EQ.
  ASSERT_TRUE(a.claims.at("sub").is_double());
  EXPECT_EQ(a.claims.at("sub").get_double(), 1.0);
  ASSERT_TRUE(a.claims.at("admin").is_bool());
  EXPECT_TRUE(a.claims.at("admin").get_bool());
  EXPECT_EQ(a.claims.at("name"), "Jon Doe");
  EXPECT_EQ(a.claims.at("exp").get_double(), double(kT + 900));
  EXPECT_EQ(a.claims.size(), 4u);

  auto refresh = verifyToken(pair.refresh_token, acceptAll(key_), kT);
  ASSERT_EQ(outcome(refresh), "pass");
  const ParsedToken& r = std::get<ParsedToken>(refresh);
  // The exact count catches an unexpected extra claim, which the lookups by name would miss.
  EXPECT_EQ(r.claims.size(), 2u);
  EXPECT_FALSE(r.claims.contains("admin"));
  EXPECT_FALSE(r.claims.contains("name"));
  EXPECT_EQ(r.claims.at("exp").get_double(), double(kT + 86400));

  // The access token lasts to the end of its expiry second.
  EXPECT_EQ(outcome(verifyToken(pair.access_token, acceptAll(key_), kT + 900)), "pass");
  EXPECT_EQ(outcome(verifyToken(pair.access_token, acceptAll(key_), kT + 901)),
            describe(TokenFailure::Expired));
}

TEST_F(IssueTest, TamperedIssuedTokensFail) {
  ScriptedClock clock({atSecond(kT)});
  const auto pair = testing::issuePair(TokenIssuer(key_, clock.clock()));
  // Checked at kT, well inside both lifetimes, so expiry cannot be what rejects an altered token.
  testing::expectTamperingDetected(pair.access_token, acceptAll(key_), kT);
  testing::expectTamperingDetected(pair.refresh_token, acceptAll(key_), kT);
}

// The token of RFC 7515, appendix A.1. Its header holds CR LF and a blank, so
// it only passes if the MAC is taken over the segments as received.
constexpr std::string_view kRfc7515Token =
    "eyJ0eXAiOiJKV1QiLA0KICJhbGciOiJIUzI1NiJ9"
    ".eyJpc3MiOiJqb2UiLA0KICJleHAiOjEzMDA4MTkzODAsDQogImh0dHA6Ly9leGFtcGxlLmNvbS9pc19yb290Ijp0cnVlf"
    "Q"
    ".dBjftJeZ4CVP-mB92K27uhbUJU1p1r_wW1gFWFOEjXk";
constexpr std::string_view kRfc7515Key =
    "AyM1SysPpbyDfgZld3umj1qzKObwVMkoqQ-EstJQLr_T-1qS0gZH75aKtMN3Yj0iPS4hcgUuTwjAzZr1Z9CAow";

TEST(StandardVectors, Rfc7515AppendixA1) {
  // The key is published in base64url, and the MAC needs the decoded bytes, not the text.
  const std::string keyBytes = b64urlDecode(kRfc7515Key);
  const std::string token(kRfc7515Token);
  // The vector is reproduced right: its signature is the MAC of its input.
  ASSERT_EQ(split(token).signature,
            b64url(testing::hmac(Algorithm::HS256, keyBytes, token.substr(0, token.rfind('.')))));
  const HmacKey key(keyBytes);

  // Signature good, so only the expiry (2011-03-22) fails it today.
  auto today = verifyToken(token, acceptAll(key), kT);
  EXPECT_EQ(outcome(today), describe(TokenFailure::Expired));

  // This is the token's own expiry second, the last moment at which it passes.
  auto then = verifyToken(token, acceptAll(key), 1300819380);
  ASSERT_EQ(outcome(then), "pass");
  const ParsedToken& parsed = std::get<ParsedToken>(then);
  EXPECT_EQ(parsed.header.at("typ"), "JWT");
  EXPECT_EQ(parsed.claims.at("iss"), "joe");
  EXPECT_EQ(parsed.claims.at("http://example.com/is_root"), true);
  testing::expectTamperingDetected(token, acceptAll(key), 1300819380);
}

// The payload is plain text under a correct signature, so the token gets past the MAC check and
// must be refused for its claims. The assertion on the signature comes first, so that a mistyped
// vector is not mistaken for a verifier fault.
TEST(StandardVectors, Rfc7520Section4_4PayloadIsNotJson) {
  const std::string token =
      "eyJhbGciOiJIUzI1NiIsImtpZCI6IjAxOGMwYWU1LTRkOWItNDcxYi1iZmQ2LWVlZjMxNGJjNzAzNyJ9"
      ".SXTigJlzIGEgZGFuZ2Vyb3VzIGJ1c2luZXNzLCBGcm9kbywgZ29pbmcgb3V0IHlvdXIgZG9vci4gWW91IHN0ZXAgb25"
      "0"
      "byB0aGUgcm9hZCwgYW5kIGlmIHlvdSBkb24ndCBrZWVwIHlvdXIgZmVldCwgdGhlcmXigJlzIG5vIGtub3dpbmcgd2hl"
      "cm"
      "UgeW91IG1pZ2h0IGJlIHN3ZXB0IG9mZiB0by4"
      ".s0h6KThzkfBBBkLspW1h84VsJZFTsPPqMDA7g1Md7p0";
  const std::string keyBytes = b64urlDecode("hJtXIZ2uSN5kbQfbtTNWbpdmhkV8FJG-Onbc6mxCcYg");
  ASSERT_EQ(split(token).signature,
            b64url(testing::hmac(Algorithm::HS256, keyBytes, token.substr(0, token.rfind('.')))));
  const HmacKey key(keyBytes);
  EXPECT_EQ(outcome(verifyToken(token, acceptAll(key), kT)), describe(TokenFailure::ClaimsJson));
}

}  // namespace
}  // namespace latchkey
