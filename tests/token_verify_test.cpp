#include <gtest/gtest.h>

#include <boost/json/memory_resource.hpp>
#include <boost/json/serialize.hpp>
#include <limits>
#include <new>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "fingerprint.hpp"
#include "token.hpp"
#include "tokens.hpp"

namespace latchkey {
namespace {

using testing::b64url;
using testing::b64urlDecode;
using testing::makeToken;
using testing::outcome;
using testing::signSegments;
using F = TokenFailure;

// Both the fixture's HmacKey and the tokens meant to pass are made from this text, so the two
// sides agree by construction. Rows that need a wrong key spell out another one.
constexpr std::string_view kKey = "a signing key for the verification tests";
// Equals 1.7e9 exactly, which the row with exp written as 1.7e9 relies on: the double converts to
// this very second, and an exp equal to now still passes. Changing it would break that row.
constexpr std::int64_t kNow = 1'700'000'000;
// These 27 bytes encode to 36 characters with no remainder, so the segment has no room for
// padding. That is why the row adding one "=" to it expects HeaderEncoding, while the 16-byte
// header may carry padding.
constexpr std::string_view kHeader = R"({"alg":"HS256","typ":"JWT"})";
// The position of a character is its 6-bit value, with "-" as 62 and "_" as 63. The order matters,
// because a test flips a bit of a position to reach the neighbouring character.
constexpr std::string_view kAlphabet =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

// One table row. The name and the token are printed when the row fails, since the loop over the
// table gives no other hint of which one it was.
struct Case {
  std::string name;
  std::string token;
  std::optional<TokenFailure> expected;  // nullopt: the token passes
};

// Both members are const and the helpers either const or static, so a test can call them from
// several threads at once without locking.
class VerifyTest : public ::testing::Test {
 protected:
  // The clock is a parameter with a fixed default, so the time claims give the same result on each
  // run, whatever the real time is.
  std::variant<ParsedToken, TokenFailure> verify(std::string_view token,
                                                 std::int64_t now = kNow) const {
    return verifyToken(token, select_, now);
  }

  // A token with the given claims under the standard header.
  static std::string withClaims(std::string_view claims) {
    // The claims are signed as given, without being parsed. Text that is no JSON thus gets a valid
    // signature, and a ClaimsJson result really comes from the claims check and not from an
    // earlier one.
    return makeToken(kHeader, claims, kKey);
  }

  // Passes both the verification result and the optional expectation through outcome, so a pass
  // and a failure compare as plain text. EXPECT rather than ASSERT lets the remaining rows run
  // after a mismatch.
  void run(const std::vector<Case>& cases) const {
    for (const auto& c : cases) {
      EXPECT_EQ(outcome(verify(c.token)), outcome(c.expected)) << c.name << ": " << c.token;
    }
  }

  // The value of claim "v" in a token whose claims are {"v": <json>}, or
  // nullopt when the token fails.
  std::optional<boost::json::value> claimValue(std::string_view json) const {
    // Wrapping the text in an object matters for malformed input: text after the first complete
    // JSON value is ignored in claims, so a stray character must sit inside the braces to be
    // noticed. For "nulll" the claims become {"v":nulll}, which is refused, whereas a bare null
    // run into text passes.
    auto result = verify(withClaims(R"({"v":)" + std::string(json) + "}"));
    auto* parsed = std::get_if<ParsedToken>(&result);
    if (parsed == nullptr) return std::nullopt;
    // Returns a copy, since the parsed token dies with this function. A JSON null comes back as an
    // optional that holds a null value, which is not the same as nullopt.
    return parsed->claims.at("v");
  }

  // The selector hands out a pointer to this member, so the key has to live as long as any
  // verification that uses it; being part of the fixture, it lasts for the whole test.
  const HmacKey key_{std::string(kKey)};
  // Ignores the algorithm and gives the same key for each one, so HS256, HS384 and HS512 tokens
  // differ in their MAC only. It captures the fixture by pointer and reads the key when called,
  // not when constructed.
  const KeySelector select_ = [this](Algorithm) { return &key_; };
};

// Every rule of verification, one case per row, in the order of the checks:
// segments, their encoding, the header, the algorithm, the signature, the
// claims and the time claims. The endpoints test only what each outcome
// becomes in their answers.
TEST_F(VerifyTest, Rules) {
  auto h = [](std::string_view header, Algorithm alg = Algorithm::HS256) {
    return makeToken(header, R"({"sub":1})", kKey, alg);
  };
  auto c = [](const std::string& claims) { return withClaims(claims); };
  auto signedWith = [](std::string_view header, std::string_view key) {
    return makeToken(header, R"({"sub":1})", key);
  };
  const std::string good = c(R"({"sub":1})");
  const std::string goodInput = good.substr(0, good.rfind('.'));
  const std::string goodMac = testing::hmac(Algorithm::HS256, kKey, goodInput);
  // 16 header bytes and 11 claims bytes: both segments need padding.
  const std::string header16 = b64url(R"({"alg":"HS256"} )");
  const std::string claims11 = b64url(R"({"sub":1}  )");
  std::string plus = header16;
  plus[3] = '+';
  std::string slash = claims11;
  slash[3] = '/';
  std::string plusMac = b64url(goodMac);
  plusMac[5] = '+';
  // A 26-byte header: its segment's last character carries two unused bits.
  const std::string header26 = R"({"alg":"HS256","typ":"JW"})";
  const std::string token26 = makeToken(header26, R"({"sub":1})", kKey);
  const std::string rest26 = token26.substr(token26.find('.'));
  std::string bits26 = token26.substr(0, token26.find('.'));
  bits26.back() = kAlphabet[kAlphabet.find(bits26.back()) ^ 1];
  const std::string attackerKey = "attacker's own key";
  const std::string nul(1, '\0');
  const std::string now = std::to_string(kNow);
  const std::string next = std::to_string(kNow + 1);
  const std::string prev = std::to_string(kNow - 1);
  std::vector<Case> cases = {
      // Three segments, split at every dot.
      {"empty text", "", F::Segments},
      {"no dot", "abc", F::Segments},
      {"two segments", goodInput, F::Segments},
      {"trailing dot", good + ".", F::Segments},
      {"four segments", good + ".AAAA", F::Segments},
      {"leading blank", " " + good, F::HeaderEncoding},
      {"three empty segments", "..", F::HeaderJson},
      {"the token itself", good, std::nullopt},

      // Segment encoding: base64url, padding optional.
      {"unpadded", signSegments(header16, claims11, kKey), std::nullopt},
      {"padded", signSegments(header16 + "==", claims11 + "=", kKey), std::nullopt},
      {"header partly padded", signSegments(header16 + "=", claims11, kKey), std::nullopt},
      {"claims over-padded", signSegments(header16, claims11 + "==", kKey), F::ClaimsEncoding},
      {"header of 4k+1 characters", signSegments(header16 + "AAA", claims11, kKey),
       F::HeaderEncoding},
      {"claims of 4k+1 characters", signSegments(header16, claims11 + "AA", kKey),
       F::ClaimsEncoding},
      {"plus in header", signSegments(plus, claims11, kKey), F::HeaderEncoding},
      {"slash in claims", signSegments(header16, slash, kKey), F::ClaimsEncoding},
      {"padding inside header", signSegments("eyJ=" + header16, claims11, kKey), F::HeaderEncoding},
      // The MAC covers the segments as sent: padding changes the signing input.
      {"padded but signed unpadded",
       signSegments(header16, claims11, kKey).replace(header16.size(), 0, "=="), F::Signature},

      // The header: one JSON object, nothing but whitespace after it.
      {"header: trailing whitespace", h("{\"alg\":\"HS256\"} \t\r\n"), std::nullopt},
      {"header: leading whitespace", h("\r\n {\"alg\":\"HS256\"}"), std::nullopt},
      {"header: empty", h(""), F::HeaderJson},
      {"header: whitespace only", h("  "), F::HeaderJson},
      {"header: array", h(R"(["HS256"])"), F::HeaderJson},
      {"header: null", h("null"), F::HeaderJson},
      {"header: string", h(R"("HS256")"), F::HeaderJson},
      {"header: text after the object", h(R"({"alg":"HS256"} x)"), F::HeaderJson},
      // Refused as a header before any key is chosen: never as a signature.
      {"header: text after the object, another key", signedWith(R"({"alg":"HS256"} x)", "k"),
       F::HeaderJson},
      {"header: second object, another key", signedWith(R"({"alg":"HS256"}{})", "k"),
       F::HeaderJson},
      {"header: second object", h(R"({"alg":"HS256"}{})"), F::HeaderJson},
      {"header: unterminated", h(R"({"alg":"HS256")"), F::HeaderJson},
      {"header: trailing comma", h(R"({"alg":"HS256",})"), F::HeaderJson},
      {"header: comment", h(R"({"alg":"HS256"/* c */})"), F::HeaderJson},
      {"header: line comment before it", h("// c\n" + std::string(kHeader)), F::HeaderJson},
      {"header: single quotes", h(R"({'alg':'HS256'})"), F::HeaderJson},
      {"header: number too large", h(R"({"alg":"HS256","x":1e400})"), F::HeaderJson},
      {"header: NUL after the object", h(std::string(R"({"alg":"HS256"})") + nul), F::HeaderJson},
      {"header: raw NUL in alg", h("{\"alg\":\"HS256" + nul + "\"}"), F::HeaderJson},
      // The issued header's segment, and segments that only begin with it.
      {"header: the issued one", h(kHeader), std::nullopt},
      {"header: the issued one, then blanks", h(std::string(kHeader) + "   "), std::nullopt},
      {"header: the issued one, then an object", h(std::string(kHeader) + "{}"), F::HeaderJson},
      {"header: the issued one, padded",
       signSegments(b64url(kHeader) + "=", b64url(R"({"sub":1})"), kKey), F::HeaderEncoding},

      // The algorithm: the last "alg" member, a string naming a known one.
      {"HS256", h(R"({"alg":"HS256"})"), std::nullopt},
      {"HS384", h(R"({"alg":"HS384"})", Algorithm::HS384), std::nullopt},
      {"HS512", h(R"({"alg":"HS512"})", Algorithm::HS512), std::nullopt},
      {"no typ needed, any typ allowed", h(R"({"typ":7,"alg":"HS256"})"), std::nullopt},
      {"escaped name", h(R"({"alg":"HS\u0032\u00356"})"), std::nullopt},
      {"last alg counts", h(R"({"alg":"none","alg":"HS256"})"), std::nullopt},
      {"last alg counts, bad", h(R"({"alg":"HS256","alg":"none"})"), F::Algorithm},
      {"last alg counts, HS512", h(R"({"alg":"HS256","alg":"HS512"})", Algorithm::HS512),
       std::nullopt},
      {"missing", h(R"({"typ":"JWT"})"), F::Algorithm},
      {"empty header object", h("{}"), F::Algorithm},
      {"number", h(R"({"alg":256})"), F::Algorithm},
      {"null", h(R"({"alg":null})"), F::Algorithm},
      {"array", h(R"({"alg":["HS256"]})"), F::Algorithm},
      {"lower case", h(R"({"alg":"hs256"})"), F::Algorithm},
      {"none", h(R"({"alg":"none"})"), F::Algorithm},
      {"None", h(R"({"alg":"None"})"), F::Algorithm},
      {"NONE", h(R"({"alg":"NONE"})"), F::Algorithm},
      {"nOnE", h(R"({"alg":"nOnE"})"), F::Algorithm},
      {"none, no signature", b64url(R"({"alg":"none"})") + "." + b64url(R"({"sub":1})") + ".",
       F::Algorithm},
      {"RS256", h(R"({"alg":"RS256"})"), F::Algorithm},
      {"ES256", h(R"({"alg":"ES256"})"), F::Algorithm},
      {"trailing blank", h(R"({"alg":"HS256 "})"), F::Algorithm},
      {"embedded NUL", h(R"({"alg":"HS256\u0000"})"), F::Algorithm},
      {"ALG key", h(R"({"ALG":"HS256"})"), F::Algorithm},
      {"escaped member name", h(R"({"\u0061lg":"HS256"})"), std::nullopt},
      {"name longer than alg", h(R"({"algo":"HS256"})"), F::Algorithm},
      {"name shorter than alg", h(R"({"al":"HS256"})"), F::Algorithm},
      {"alg of a nested object", h(R"({"x":{"alg":"HS256"}})"), F::Algorithm},
      {"alg holding an object with alg", h(R"({"alg":{"alg":"HS256"}})"), F::Algorithm},
      {"alg after a nested alg", h(R"({"x":{"alg":"none"},"alg":"HS256"})"), std::nullopt},
      {"long alg beginning HS256", h(R"({"alg":"HS256HS256HS256HS256"})"), F::Algorithm},
      {"number beyond a double in the header", h(R"({"alg":"HS256","x":1e999})"), F::HeaderJson},
      // alg decides the MAC.
      {"named HS384, signed HS256", h(R"({"alg":"HS384"})"), F::Signature},
      {"named HS512, signed HS256", h(R"({"alg":"HS512"})"), F::Signature},
      {"named HS256, signed HS512", h(R"({"alg":"HS256"})", Algorithm::HS512), F::Signature},
      {"named HS256, signed HS384", h(R"({"alg":"HS256"})", Algorithm::HS384), F::Signature},

      // Header members other than alg name no key: only the selector's key counts.
      {"kid", signedWith(R"({"alg":"HS256","kid":"attacker"})", kKey), std::nullopt},
      {"kid, attacker's key", signedWith(R"({"alg":"HS256","kid":"attacker"})", attackerKey),
       F::Signature},
      {"kid path, attacker's key",
       signedWith(R"({"alg":"HS256","kid":"../../../dev/null"})", attackerKey), F::Signature},
      {"jku, attacker's key",
       signedWith(R"({"alg":"HS256","jku":"http://127.0.0.1:9/keys.json"})", attackerKey),
       F::Signature},
      {"x5u, attacker's key",
       signedWith(R"({"alg":"HS256","x5u":"http://127.0.0.1:9/cert.pem"})", attackerKey),
       F::Signature},
      {"jwk",
       signedWith(R"({"alg":"HS256","jwk":{"kty":"oct","k":")" + b64url(attackerKey) + R"("}})",
                  kKey),
       std::nullopt},
      {"jwk, attacker's key",
       signedWith(R"({"alg":"HS256","jwk":{"kty":"oct","k":")" + b64url(attackerKey) + R"("}})",
                  attackerKey),
       F::Signature},
      {"crit", signedWith(R"({"alg":"HS256","crit":["exp","b64"],"b64":false})", kKey),
       std::nullopt},

      // The signature: the MAC of the first two segments as received, in full.
      {"padded signature", goodInput + "." + b64url(goodMac) + "=", std::nullopt},
      {"other key", makeToken(kHeader, R"({"sub":1})", "another key"), F::Signature},
      {"empty signature", goodInput + ".", F::Signature},
      {"MAC cut short", goodInput + "." + b64url(goodMac.substr(0, 31)), F::Signature},
      {"MAC cut to 16 bytes", goodInput + "." + b64url(goodMac.substr(0, 16)), F::Signature},
      {"MAC extended", goodInput + "." + b64url(goodMac + "x"), F::Signature},
      {"signature of 4k+1 characters", goodInput + "." + b64url(goodMac) + "AA", F::Signature},
      {"plus in signature", goodInput + "." + plusMac, F::Signature},
      {"signature padded twice", goodInput + "." + b64url(goodMac) + "==", F::Signature},
      {"MAC in standard base64", goodInput + "." + std::string(44, '/'), F::Signature},
      {"NUL after the signature", good + nul, F::Signature},
      {"NUL inside the signature",
       good.substr(0, good.size() - 3) + nul + good.substr(good.size() - 2), F::Signature},
      // A changed header under the old signature, even one that decodes alike.
      {"26-byte header", token26, std::nullopt},
      {"typ changed", b64url(R"({"alg":"HS256","typ":"JWS"})") + rest26, F::Signature},
      {"alg changed to HS512", b64url(R"({"alg":"HS512","typ":"JW"})") + rest26, F::Signature},
      {"padding added to the header", token26.substr(0, token26.find('.')) + "=" + rest26,
       F::Signature},
      {"same header, other unused bits", bits26 + rest26, F::Signature},

      // The claims: the first JSON value, an object or null; what follows is ignored.
      {"claims: object", c(R"({"sub":1})"), std::nullopt},
      {"claims: empty object", c("{}"), std::nullopt},
      {"claims: null", c("null"), std::nullopt},
      {"claims: null then text", c("null garbage"), std::nullopt},
      {"claims: null run into text", c("nullx"), std::nullopt},
      {"claims: object then text", c(R"({"sub":1} trailing [)"), std::nullopt},
      {"claims: object then a comment", c(R"({"sub":1} /* ignored */)"), std::nullopt},
      {"claims: object then NUL", c(R"({"sub":1})" + nul + "junk"), std::nullopt},
      {"claims: two objects", c(R"({"sub":1}{"sub":2})"), std::nullopt},
      {"claims: leading whitespace", c("\n\t {}"), std::nullopt},
      {"claims: empty", c(""), F::ClaimsJson},
      {"claims: whitespace only", c(" \r\n\t"), F::ClaimsJson},
      {"claims: array", c("[]"), F::ClaimsJson},
      {"claims: string", c(R"("sub")"), F::ClaimsJson},
      {"claims: number", c("1"), F::ClaimsJson},
      {"claims: boolean", c("true"), F::ClaimsJson},
      {"claims: cut null", c("nul"), F::ClaimsJson},
      {"claims: capital null", c("Null"), F::ClaimsJson},
      {"claims: unterminated object", c(R"({"sub":1)"), F::ClaimsJson},
      {"claims: bad member", c(R"({"sub":})"), F::ClaimsJson},
      {"claims: comment", c(R"({/* c */"sub":1})"), F::ClaimsJson},
      {"claims: trailing comma", c(R"({"sub":1,})"), F::ClaimsJson},
      {"claims: single-quoted name", c(R"({'sub':1})"), F::ClaimsJson},
      {"claims: raw NUL in a string", c("{\"name\":\"Jon" + nul + " Doe\"}"), F::ClaimsJson},

      // Time claims: numbers truncated to int64, 0 ignored; exp, iat, nbf in that order.
      {"no time claims", c("{}"), std::nullopt},
      {"exp now", c(R"({"exp":)" + now + "}"), std::nullopt},
      {"exp a second ago", c(R"({"exp":)" + prev + "}"), F::Expired},
      {"exp fraction truncated", c(R"({"exp":)" + prev + ".999}"), F::Expired},
      {"exp written as a double", c(R"({"exp":1.7e9})"), std::nullopt},
      {"exp 0", c(R"({"exp":0})"), std::nullopt},
      {"exp 0.5 truncates to 0", c(R"({"exp":0.5})"), std::nullopt},
      {"exp -0.5 truncates to 0", c(R"({"exp":-0.5})"), std::nullopt},
      {"exp tiny", c(R"({"exp":1e-400})"), std::nullopt},
      {"exp 1", c(R"({"exp":1})"), F::Expired},
      {"exp negative", c(R"({"exp":-1})"), F::Expired},
      {"exp null", c(R"({"exp":null})"), std::nullopt},
      {"exp digits in a string", c(R"({"exp":"1"})"), std::nullopt},
      {"exp boolean", c(R"({"exp":true})"), std::nullopt},
      {"exp array", c(R"({"exp":[1]})"), std::nullopt},
      {"exp object", c(R"({"exp":{"t":1}})"), std::nullopt},
      {"exp 1e19 is the smallest int64", c(R"({"exp":1e19})"), F::Expired},
      {"exp -1e19", c(R"({"exp":-1e19})"), F::Expired},
      {"exp 2^63", c(R"({"exp":9223372036854775808})"), F::Expired},
      {"exp just below 2^63", c(R"({"exp":9223372036854774784})"), std::nullopt},
      // Beyond 2^64 too: 20 digits must not wrap round to a far future time.
      {"exp of 20 digits", c(R"({"exp":99999999999999999999})"), F::Expired},
      {"nbf now", c(R"({"nbf":)" + now + "}"), std::nullopt},
      {"nbf next second", c(R"({"nbf":)" + next + "}"), F::NotYetValid},
      {"nbf fraction into next second", c(R"({"nbf":)" + now + ".999}"), std::nullopt},
      {"nbf 1e19", c(R"({"nbf":1e19})"), std::nullopt},
      {"iat now", c(R"({"iat":)" + now + "}"), std::nullopt},
      {"iat next second", c(R"({"iat":)" + next + "}"), F::IssuedInFuture},
      {"iat 1e19", c(R"({"iat":1e19})"), std::nullopt},
      {"iat 0", c(R"({"iat":0})"), std::nullopt},
      {"iat string", c(R"({"iat":")" + next + R"("})"), std::nullopt},
      // The last of duplicate members counts.
      {"exp expired, then 0", c(R"({"exp":1,"exp":0})"), std::nullopt},
      {"exp 0, then expired", c(R"({"exp":0,"exp":1})"), F::Expired},
      // All three are checked; the first failing one in exp, iat, nbf order is reported.
      {"all three fail", c(R"({"nbf":)" + next + R"(,"iat":)" + next + R"(,"exp":1})"), F::Expired},
      {"iat and nbf fail", c(R"({"nbf":)" + next + R"(,"iat":)" + next + "}"), F::IssuedInFuture},
      {"nbf fails after good exp and iat",
       c(R"({"exp":)" + now + R"(,"iat":)" + now + R"(,"nbf":)" + next + "}"), F::NotYetValid},
      // Nested time claims are not time claims.
      {"nested exp", c(R"({"x":{"exp":1}})"), std::nullopt},
      // The signature is checked before the time claims.
      {"expired under another key", makeToken(kHeader, R"({"exp":1})", "another key"),
       F::Signature},
      {"not yet valid under another key", makeToken(kHeader, R"({"nbf":1e18})", "another key"),
       F::Signature},
  };
  ASSERT_EQ(b64urlDecode(bits26), header26);
  run(cases);

  // What the claims rules leave in the token.
  auto nullClaims = verify(c("null"));
  ASSERT_EQ(outcome(nullClaims), "pass");
  EXPECT_TRUE(std::get<ParsedToken>(nullClaims).claims.empty());
  auto trailing = verify(c(R"({"sub":1}{"sub":2})"));
  ASSERT_EQ(outcome(trailing), "pass");
  EXPECT_EQ(std::get<ParsedToken>(trailing).claims.at("sub"), 1.0);
}

// With a leeway each time claim passes that many seconds past its edge and
// fails one second later; a leeway of 0 is the rule without one. Extreme
// values neither wrap round nor pass.
TEST_F(VerifyTest, LeewayWidensEachTimeClaimsEdge) {
  for (const std::int64_t leeway : {0, 1, 300}) {
    for (const std::int64_t beyond : {leeway, leeway + 1}) {
      const bool passes = beyond == leeway;
      struct Claim {
        const char* name;
        std::int64_t value;  // where the claim puts the edge
        F failure;
      } claims[] = {
          {"exp", kNow - beyond, F::Expired},
          {"iat", kNow + beyond, F::IssuedInFuture},
          {"nbf", kNow + beyond, F::NotYetValid},
      };
      for (const auto& c : claims) {
        SCOPED_TRACE(std::string(c.name) + " " + std::to_string(beyond) + "s past, leeway " +
                     std::to_string(leeway));
        const std::string token =
            withClaims(R"({")" + std::string(c.name) + R"(":)" + std::to_string(c.value) + "}");
        EXPECT_EQ(outcome(verifyToken(token, select_, kNow, {}, leeway)),
                  passes ? "pass" : describe(c.failure));
      }
    }
  }
  const std::string far = withClaims(R"({"exp":-1e19,"iat":1e19,"nbf":1e19})");
  EXPECT_EQ(outcome(verifyToken(far, select_, kNow, {}, 300)), describe(F::Expired));
  // A clock near the end of the range: now + leeway is held there, not wrapped.
  EXPECT_EQ(outcome(verifyToken(withClaims(R"({"iat":9223372036854774784})"), select_,
                                std::numeric_limits<std::int64_t>::max() - 1, {}, 300)),
            "pass");
}

// The issued header and claims are read into values without the general
// reader. What that gives must be what the general reader gives for the same
// bytes (with either subject, the number or the string), which a blank after
// them sends through it; texts that only look
// issued (a leading zero, a sign, a fraction, too many digits) are read, or
// refused, as the general reader reads them.
TEST_F(VerifyTest, IssuedTextsReadAsTheGeneralReaderReadsThem) {
  const std::string header(kHeader);
  // 20 digits wrap round an int64 to a far future time (7766279631452241919)
  // unless they are read as the double 1e20, beyond every int64: expired.
  for (const std::string exp :
       {"0", "7", "1700000900", "999999999999999", "9999999999999999", "9223372036854775807",
        "99999999999999999999", "01", "-1", "1.5", "1e3", "", "1x"}) {
    for (const std::string& claims :
         {R"({"admin":true,"exp":)" + exp + R"(,"name":"Jon Doe","sub":1})",
          R"({"exp":)" + exp + R"(,"sub":1})",
          R"({"admin":true,"exp":)" + exp + R"(,"name":"Jon Doe","sub":"1"})",
          R"({"exp":)" + exp + R"(,"sub":"1"})"}) {
      SCOPED_TRACE(claims);
      const auto issued = verifyToken(makeToken(header, claims, kKey), select_, 0);
      const auto general = verifyToken(makeToken(header + " ", claims + " ", kKey), select_, 0);
      ASSERT_EQ(outcome(issued), outcome(general));
      if (exp.size() >= 19) {
        EXPECT_EQ(outcome(issued), describe(F::Expired));
      }
      if (const auto* a = std::get_if<ParsedToken>(&issued)) {
        const auto& b = std::get<ParsedToken>(general);
        EXPECT_EQ(boost::json::serialize(a->header), boost::json::serialize(b.header));
        EXPECT_EQ(boost::json::serialize(a->claims), boost::json::serialize(b.claims));
        EXPECT_EQ(a->algorithm, b.algorithm);
      }
    }
  }
}

// Headers with a key id, as issued and near it, read as the general reader
// reads the same header with a blank after it.
TEST_F(VerifyTest, IssuedKeyIdHeadersReadAsTheGeneralReaderReadsThem) {
  const std::string claims = R"({"exp":1,"sub":1})";
  // Each kid here takes the place of the 18 bytes "<16 hex digits>" hold.
  for (const std::string kid :
       {R"("0123456789abcdef")", R"("0123456789ABCDEF")", R"("0123456789abcde")",
        R"("0123456789abcdef0")", R"("0123456789abcdeg")", R"("0123456789abcd\n")",
        "123456789012345678", R"(["0123456789abcd"])"}) {
    const std::string header = R"({"alg":"HS256","kid":)" + kid + R"(,"typ":"JWT"})";
    SCOPED_TRACE(header);
    const auto issued = verifyToken(makeToken(header, claims, kKey), select_, 0);
    const auto general = verifyToken(makeToken(header + " ", claims, kKey), select_, 0);
    ASSERT_EQ(outcome(issued), "pass");
    ASSERT_EQ(outcome(general), "pass");
    EXPECT_EQ(boost::json::serialize(std::get<ParsedToken>(issued).header),
              boost::json::serialize(std::get<ParsedToken>(general).header));
    EXPECT_EQ(std::get<ParsedToken>(issued).header.size(), 3u);
  }
  // A header that only looks issued still has its algorithm read.
  const auto other =
      verifyToken(makeToken(R"({"alg":"HS512","kid":"0123456789abcdef","typ":"JWT"})", claims, kKey,
                            Algorithm::HS512),
                  select_, 0);
  EXPECT_EQ(outcome(other),
            outcome(verifyToken(makeToken(R"({"alg":"HS512"})", claims, kKey, Algorithm::HS512),
                                select_, 0)));
}

// Headers one byte or one character away from an issued key id header fail
// as the general reader fails them: the kid's 18 bytes without a quote at
// either end or with one, a backslash or a control byte among the digits
// (HeaderJson), and a kid character outside the alphabet, even where the one
// it replaces carries no bits, an 'A' in the kid's first or last group
// (HeaderEncoding).
TEST_F(VerifyTest, NearIssuedKeyIdHeadersFailAsTheGeneralReaderFailsThem) {
  const std::string claims = R"({"exp":1,"sub":1})";
  for (const std::string kid :
       {R"(00123456789abcdef")", R"("0123456789abcdef0)", R"(""123456789abcdef")",
        R"("0123456789abcde"")", R"("01234567\9abcdef")", "\"0123456789abcde\x01\""}) {
    ASSERT_EQ(kid.size(), 18u) << kid;
    const std::string header = R"({"alg":"HS256","kid":)" + kid + R"(,"typ":"JWT"})";
    SCOPED_TRACE(header);
    EXPECT_EQ(outcome(verifyToken(makeToken(header, claims, kKey), select_, 0)),
              describe(F::HeaderJson));
    EXPECT_EQ(outcome(verifyToken(makeToken(header + " ", claims, kKey), select_, 0)),
              describe(F::HeaderJson));
  }
  const struct {
    std::string_view kid;
    std::size_t at;  // of an 'A' in the segment
  } cases[] = {{"0123456789abcdef", 30}, {"0123456789abcde0", 50}};
  for (const auto& c : cases) {
    const std::string segment =
        b64url(R"({"alg":"HS256","kid":")" + std::string(c.kid) + R"(","typ":"JWT"})");
    ASSERT_EQ(segment[c.at], 'A') << segment;
    const std::string claimsSegment = b64url(claims);
    EXPECT_EQ(outcome(verifyToken(signSegments(segment, claimsSegment, kKey), select_, 0)), "pass");
    for (const char replacement : {'+', '=', '\0'}) {
      std::string changed = segment;
      changed[c.at] = replacement;
      EXPECT_EQ(outcome(verifyToken(signSegments(changed, claimsSegment, kKey), select_, 0)),
                describe(F::HeaderEncoding))
          << c.kid << " " << int(replacement);
    }
  }
}

// The selector is asked once the algorithm is known, before the signature,
// the claims and the time claims: its refusal is all that is reported.
TEST_F(VerifyTest, KeySelectorDecidesBeforeSignatureAndClaims) {
  std::vector<std::string> seenAlgorithms;
  const KeySelector refuse = [&](Algorithm algorithm) -> const HmacKey* {
    seenAlgorithms.emplace_back(algorithmName(algorithm));
    return nullptr;
  };
  // Expired, with claims that are no JSON, and signed with another key.
  for (const std::string claims : {R"({"sub":7,"exp":5})", "not JSON"}) {
    seenAlgorithms.clear();
    const std::string token =
        makeToken(R"({"alg":"HS384"})", claims, "not the key", Algorithm::HS384);
    EXPECT_EQ(outcome(verifyToken(token, refuse, kNow)), describe(F::KeyRefused)) << claims;
    EXPECT_EQ(seenAlgorithms, std::vector<std::string>{"HS384"});
  }

  // Failures before the selector keep it from being asked.
  seenAlgorithms.clear();
  EXPECT_EQ(outcome(verifyToken(makeToken(R"({"alg":"none"})", "{}", kKey), refuse, kNow)),
            describe(F::Algorithm));
  EXPECT_EQ(outcome(verifyToken(makeToken(R"({"alg":"HS384"} x)", "{}", kKey), refuse, kNow)),
            describe(F::HeaderJson));
  EXPECT_TRUE(seenAlgorithms.empty());

  EXPECT_EQ(outcome(verifyToken(withClaims("{}"), KeySelector(), kNow)), describe(F::KeyRefused));
}

// With a second key the first is tried, then the second: a token under either
// passes, in each algorithm, and then meets every rule that follows the
// signature; under neither, or with the second key's MAC moved onto other
// segments, it fails on its signature. Either key may come first.
TEST_F(VerifyTest, ASecondKeyAcceptsItsTokensToo) {
  constexpr std::string_view kSecond = "the key being rotated in or out";
  const HmacKey second{std::string(kSecond)};
  // The result holds pointers to the keys, and the lambda captures by reference, so both keys must
  // outlive the selectors and each verification made with them.
  const KeySelector both = [&](Algorithm) { return TokenKeys{&key_, &second}; };
  const KeySelector swapped = [&](Algorithm) { return TokenKeys{&second, &key_}; };
  const std::string claims = R"({"sub":1,"exp":)" + std::to_string(kNow) + "}";
  // One second past its end, next to claims that end exactly now. With the signature right under
  // the second key, only the time check can refuse it, which shows that a match on the second key
  // skips no later rule.
  const std::string expired = R"({"sub":1,"exp":)" + std::to_string(kNow - 1) + "}";
  for (const Algorithm alg : {Algorithm::HS256, Algorithm::HS384, Algorithm::HS512}) {
    const std::string header = R"({"alg":")" + std::string(algorithmName(alg)) + R"("})";
    SCOPED_TRACE(header);
    // Picks an algorithm that differs from alg in each round: HS512 is paired with HS256, the
    // other two with HS512.
    const Algorithm otherAlg = alg == Algorithm::HS512 ? Algorithm::HS256 : Algorithm::HS512;
    const std::string underSecond = makeToken(header, claims, kSecond, alg);
    // Keeps the dot and signature of a good token and puts them behind new claims. These are valid
    // JSON without time claims, so the signature is the only ground for refusal.
    const std::string moved =
        b64url(header) + "." + b64url(R"({"sub":2})") + underSecond.substr(underSecond.rfind('.'));
    const std::vector<Case> cases = {
        {"under the first key", makeToken(header, claims, kKey, alg), std::nullopt},
        {"under the second key", underSecond, std::nullopt},
        {"under neither key", makeToken(header, claims, "a third key", alg), F::Signature},
        {"under the second key, expired", makeToken(header, expired, kSecond, alg), F::Expired},
        {"under the second key, claims no JSON", makeToken(header, "[]", kSecond, alg),
         F::ClaimsJson},
        {"the second key's MAC in another algorithm", makeToken(header, claims, kSecond, otherAlg),
         F::Signature},
        {"the second key's MAC over other claims", moved, F::Signature},
    };
    for (const auto& c : cases) {
      // Each row runs with the keys in both orders and must end alike, so neither the result nor
      // the reported failure may depend on which key is tried first.
      EXPECT_EQ(outcome(verifyToken(c.token, both, kNow)), outcome(c.expected)) << c.name;
      EXPECT_EQ(outcome(verifyToken(c.token, swapped, kNow)), outcome(c.expected)) << c.name;
    }
    const auto parsed = verifyToken(underSecond, both, kNow);
    ASSERT_EQ(outcome(parsed), "pass");
    // The algorithm reported is the one the header names, also when it was the second key that
    // matched.
    EXPECT_EQ(std::get<ParsedToken>(parsed).algorithm, alg);
    EXPECT_EQ(std::get<ParsedToken>(parsed).claims.at("sub"), 1.0);
    // The first key alone knows nothing of the second's tokens.
    EXPECT_EQ(outcome(verify(underSecond)), describe(F::Signature));
    testing::expectTamperingDetected(underSecond, both, kNow);
  }
  // A second key without a first is a refusal.
  const KeySelector secondOnly = [&](Algorithm) { return TokenKeys{nullptr, &second}; };
  EXPECT_EQ(outcome(verifyToken(makeToken(kHeader, claims, kSecond), secondOnly, kNow)),
            describe(F::KeyRefused));
}

// A "kid" in the header, of any kind or none, changes no verdict: a token passes
// under either key and fails under neither, whatever it names, with keys
// prepared for plain headers only (the key id off) or for their own key ids
// too (on). With it on, a kid naming the second key has that key tried first,
// and the first still after it.
TEST_F(VerifyTest, KeyIdChangesNoVerdict) {
  constexpr std::string_view kSecond = "the key being rotated in or out";
  const std::string firstId = keyFingerprint(kKey), secondId = keyFingerprint(kSecond);
  const std::string claims = R"({"sub":1,"exp":)" + std::to_string(kNow) + "}";
  const std::string expired = R"({"sub":1,"exp":)" + std::to_string(kNow - 1) + "}";
  std::string upperSecondId = secondId;
  for (char& c : upperSecondId)
    if (c >= 'a' && c <= 'f') c = static_cast<char>(c - 'a' + 'A');
  const std::string kids[] = {"\"" + firstId + "\"",
                              "\"" + secondId + "\"",
                              R"("0123456789abcdef")",
                              "\"" + upperSecondId + "\"",
                              "\"" + secondId.substr(1) + "\"",
                              "17",
                              "1234567890123456",
                              "123456789012345678",
                              R"({"kid":")" + secondId + R"("})",
                              "[]",
                              "null",
                              R"(")" + std::string(100000, 'a') + R"(")"};
  struct Signer {
    std::string_view key;
    const std::string& claims;
    std::optional<F> expected;
  };
  const Signer signers[] = {{kKey, claims, std::nullopt},
                            {kSecond, claims, std::nullopt},
                            {"a third key", claims, F::Signature},
                            {kKey, expired, F::Expired},
                            {kSecond, expired, F::Expired}};
  for (const bool keyIdOn : {false, true}) {
    const HmacKey first = tokenKey(kKey, keyIdOn ? firstId : "");
    const HmacKey second = tokenKey(kSecond, keyIdOn ? secondId : "");
    const KeySelector both = [&](Algorithm) { return TokenKeys{&first, &second}; };
    std::vector<std::string> headers = {std::string(kHeader)};
    for (const std::string& kid : kids)
      headers.push_back(R"({"alg":"HS256","kid":)" + kid + R"(,"typ":"JWT"})");
    for (const std::string& header : headers) {
      for (const Signer& s : signers) {
        EXPECT_EQ(outcome(verifyToken(makeToken(header, s.claims, s.key), both, kNow)),
                  outcome(s.expected))
            << "key id " << (keyIdOn ? "on" : "off") << ", " << header.substr(0, 60) << ", under "
            << s.key << ", " << s.claims;
      }
    }
  }
}

// An exception on the way (memory exhaustion above all) is no verdict on the
// token: it leaves verifyToken as it is, for the caller to answer as an error.
TEST_F(VerifyTest, ExceptionsPropagate) {
  // Throwing from the selector raises the exception in the middle of a verification without having
  // to exhaust memory. The return type is needed because a body that only throws would be deduced
  // as void.
  const KeySelector exhausted = [](Algorithm) -> const HmacKey* { throw std::bad_alloc(); };
  // The exact type is expected: turning the exception into a TokenFailure or wrapping it in
  // another exception would both fail here.
  EXPECT_THROW(verifyToken(withClaims("{}"), exhausted, kNow), std::bad_alloc);
}

// Nothing is built from a token before its signature checks out: a forged
// token whose header or claims hold thousands of values costs the storage
// nothing, whichever check it fails; the same token under the key is built.
TEST_F(VerifyTest, NothingIsBuiltBeforeTheSignature) {
  // Passed to verifyToken as the storage for JSON values, it adds up what is requested.
  // Deallocation does not lower the total, so values that were built and thrown away again would
  // still show.
  struct Counting final : boost::json::memory_resource {
    std::size_t bytes = 0;
    void* do_allocate(std::size_t n, std::size_t align) override {
      bytes += n;
      return ::operator new(n, std::align_val_t(align));
    }
    // Has to use the aligned form of delete with the same alignment, to match the aligned new in
    // do_allocate.
    void do_deallocate(void* p, std::size_t n, std::size_t align) override {
      ::operator delete(p, n, std::align_val_t(align));
    }
    // Equal only to itself: Boost.JSON takes equal resources to be interchangeable, and each
    // counter must account for its own memory.
    bool do_is_equal(const memory_resource& other) const noexcept override {
      return this == &other;
    }
  };
  std::string values = "[";
  // Writes 10,000 zeros, and the closing piece adds one more, so the array ends without a trailing
  // comma and holds 10,001 values.
  for (int i = 0; i < 10'000; ++i) values += "0,";
  values += "0]";
  const std::string claims = R"({"sub":1,"a":)" + values + "}";
  const std::string header = R"({"alg":"HS256","a":)" + values + "}";
  const std::string signedClaims = makeToken(kHeader, claims, kKey);
  const std::string signedHeader = makeToken(header, "{}", kKey);
  // The big array sits in the claims or in the header, and the rows fail at the algorithm or the
  // signature. Cutting two characters off a 43-character signature leaves 41, which is 4*10+1 and
  // cannot be decoded.
  const struct {
    const char* name;
    std::string token;
  } forged[] = {
      {"claims under another key", makeToken(kHeader, claims, "another key")},
      {"header under another key", makeToken(header, "{}", "another key")},
      {"claims with the signature cut", signedClaims.substr(0, signedClaims.size() - 2)},
      {"header with an unknown algorithm",
       makeToken(R"({"alg":"HS257","a":)" + values + "}", claims, kKey)},
  };
  for (const auto& c : forged) {
    // A new counter for each row starts at zero. The storage_ptr does not own it, so it must
    // outlive the result; the temporary result is gone at the end of its statement, before the
    // counter.
    Counting storage;
    EXPECT_TRUE(std::holds_alternative<TokenFailure>(
        verifyToken(c.token, select_, kNow, boost::json::storage_ptr(&storage))))
        << c.name;
    EXPECT_EQ(storage.bytes, 0u) << c.name;
  }
  for (const std::string& token : {signedClaims, signedHeader}) {
    Counting storage;
    EXPECT_TRUE(std::holds_alternative<ParsedToken>(
        verifyToken(token, select_, kNow, boost::json::storage_ptr(&storage))));
    // This is what gives the zeros above their meaning: the same storage is really used once the
    // signature fits. The 10,001 array elements alone need more than the bound.
    EXPECT_GT(storage.bytes, 10'000 * sizeof(boost::json::value));
  }
}

// Each number is stored as a double, including those written as integers, and rounds to the
// nearest one. Too small a value becomes a zero that keeps its sign; too large a value makes the
// claims invalid.
TEST_F(VerifyTest, NumbersAreExactDoubles) {
  const struct {
    std::string_view json;
    double value;
  } cases[] = {
      {"1", 1.0},
      {"1.0", 1.0},
      {"1e0", 1.0},
      {"10E-1", 1.0},
      {"-0", -0.0},
      {"0.1", 0.1},
      {"0.30000000000000004", 0.30000000000000004},
      {"123456789012345", 123456789012345.0},
      {"12345678901234567890", 12345678901234567890.0},
      {"99999999999999999999", 1e20},
      // 2^53 + 1 and + 3 round to even.
      {"9007199254740993", 9007199254740992.0},
      {"9007199254740995", 9007199254740996.0},
      {"2.2250738585072011e-308", 2.2250738585072011e-308},
      {"4.9e-324", 4.9e-324},
      {"1.7976931348623157e308", 1.7976931348623157e308},
      {"1.7976931348623158e308", 1.7976931348623157e308},
      // Below the smallest double: zero, however long the exponent.
      {"1e-400", 0.0},
      {"-1e-400", -0.0},
      {"2e-324", 0.0},
      {"0.0000000000000000000000000000001e-300", 0.0},
      {"1e-99999999999999999999", 0.0},
      {"0e99999999999", 0.0},
  };
  for (const auto& c : cases) {
    const auto v = claimValue(c.json);
    ASSERT_TRUE(v.has_value()) << c.json;
    ASSERT_TRUE(v->is_double()) << c.json;
    // Exact equality without a tolerance, because being off by the last bit would be an error. It
    // cannot tell -0.0 from 0.0, as these compare equal, hence the separate look at the sign.
    EXPECT_EQ(v->get_double(), c.value) << c.json;
    EXPECT_EQ(std::signbit(v->get_double()), std::signbit(c.value)) << c.json;
  }
  // The limit lies between two neighbouring texts: 1.7976931348623158e308 still rounds down to the
  // largest double and is accepted above, while 1.7976931348623159e308 rounds past it. The very
  // long exponents do not fit an integer themselves and must still count as too large; with a zero
  // in front, as in 0e99999999999, the value stays zero.
  for (const std::string_view tooLarge : {"1e309", "-1e309", "1e400", "1.7976931348623159e308",
                                          "123456789e99999999999", "1e99999999999999999999"}) {
    EXPECT_EQ(outcome(verify(withClaims(R"({"v":)" + std::string(tooLarge) + "}"))),
              describe(F::ClaimsJson))
        << tooLarge;
  }
}

TEST_F(VerifyTest, JsonGrammar) {
  // Each text is placed as the value of a member, so openings such as "[" meet the closing brace
  // of the claims and leave the object malformed.
  for (const std::string_view bad : {"01",
                                     "-",
                                     "+1",
                                     ".5",
                                     "1.",
                                     "1.e5",
                                     "1e",
                                     "1e+",
                                     "-01",
                                     "0x10",
                                     "NaN",
                                     "Infinity",
                                     "-Infinity",
                                     "tru",
                                     "True",
                                     "nulll",
                                     "undefined",
                                     "'a'",
                                     R"("a)",
                                     R"("\x")",
                                     R"("\u12G4")",
                                     R"("\u12")",
                                     "\"\t\"",
                                     "\"a\nb\"",
                                     "[1,]",
                                     "[,1]",
                                     "[1 2]",
                                     R"({"a" 1})",
                                     R"({"a":1,})",
                                     R"({a:1})",
                                     R"({"a":1 "b":2})",
                                     "[",
                                     "{",
                                     "[1",
                                     "/* c */1"}) {
    EXPECT_EQ(claimValue(bad), std::nullopt) << bad;
  }
  for (const std::string_view good : {"[]", "[1,[2,[3]],{}]", R"({"a":{"b":[]}})", " [ 1 , 2 ] ",
                                      "\"\"", "true", "false", "null", "-1.5E+3", "1e-3"}) {
    // "null" belongs in this list because claimValue then returns an optional holding a JSON null,
    // which differs from nullopt.
    EXPECT_NE(claimValue(good), std::nullopt) << good;
  }
}

TEST_F(VerifyTest, StringsAndInvalidUtf8) {
  // U+FFFD, the replacement character, in its three UTF-8 bytes.
  const std::string fffd = "\xEF\xBF\xBD";
  const struct {
    std::string json, text;
  } cases[] = {
      {R"("plain")", "plain"},
      {R"("\"\\\/\b\f\n\r\t")", "\"\\/\b\f\n\r\t"},
      {R"("\u0041\u00e9\u20AC\ud83d\ude00")", "A\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80"},
      {R"("a\u0000b")", std::string("a\0b", 3)},
      {"\"\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80\"", "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80"},
      {"\"\x7F\"", "\x7F"},
      // Lone surrogate escapes stand for U+FFFD.
      {R"("\ud800")", fffd},
      {R"("\udc00x")", fffd + "x"},
      {R"("\ud800\u0041")", fffd + "A"},
      {R"("\ud800\ud800\udc00")", fffd + "\xF0\x90\x80\x80"},
      // Each byte that starts no well-formed UTF-8 sequence reads as U+FFFD.
      {"\"a\xFF"
       "b\"",
       "a" + fffd + "b"},
      {"\"\x80\"", fffd},
      {"\"\xC3\"", fffd},
      {"\"\xE2\x82\"", fffd + fffd},
      {"\"\xE2\x82z\"", fffd + fffd + "z"},
      {"\"\xC0\xAF\"", fffd + fffd},
      {"\"\xE0\x80\xAF\"", fffd + fffd + fffd},
      {"\"\xED\xA0\x80\"", fffd + fffd + fffd},
      {"\"\xF4\x90\x80\x80\"", fffd + fffd + fffd + fffd},
      {"\"\xF8\x88\x80\x80\x80\"", fffd + fffd + fffd + fffd + fffd},
      {"\"\xFF\\n\xFF\"", fffd + "\n" + fffd},
  };
  for (const auto& c : cases) {
    const auto v = claimValue(c.json);
    ASSERT_TRUE(v.has_value()) << c.json;
    ASSERT_TRUE(v->is_string()) << c.json;
    // Both sides carry their length, so the row with an embedded NUL is compared to its end and
    // not just up to the NUL.
    EXPECT_EQ(std::string(v->get_string()), c.text) << c.json;
  }
  // Member names follow the same rules.
  auto result = verify(withClaims("{\"n\xFF\":1,\"\\u00e9\":2}"));
  ASSERT_EQ(outcome(result), "pass");
  const auto& claims = std::get<ParsedToken>(result).claims;
  // The raw FF byte was replaced in the name as well, so the member is found under n followed by
  // U+FFFD.
  EXPECT_EQ(claims.at("n" + fffd), 1.0);
  EXPECT_EQ(claims.at("\xC3\xA9"), 2.0);
}

TEST_F(VerifyTest, DuplicateMembersKeepTheLast) {
  auto result = verify(
      withClaims(R"({"admin":true,"x":{"a":1,"a":[2]},"admin":false,"admin":null,"admin":false})"));
  ASSERT_EQ(outcome(result), "pass");
  const auto& claims = std::get<ParsedToken>(result).claims;
  // Five of the names at the top level come down to two members, since each repeated admin
  // replaces the one before.
  EXPECT_EQ(claims.size(), 2u);
  EXPECT_EQ(claims.at("admin"), false);
  // The rule holds in nested objects too, and the last value may be of another type: the number 1
  // gives way to an array. 2E0 is how the double 2 is serialized.
  EXPECT_EQ(boost::json::serialize(claims.at("x")), R"({"a":[2E0]})");
}

TEST_F(VerifyTest, NestingIsBounded) {
  // Needs at least one level, since the subtraction is unsigned. For 64 it writes 63 opening and
  // 63 closing brackets inside the claims object, the deepest nesting accepted; 65 is refused.
  auto nested = [](std::size_t levels) {
    // The claims object is the first level; arrays make up the rest.
    return "{\"v\":" + std::string(levels - 1, '[') + std::string(levels - 1, ']') + "}";
  };
  EXPECT_EQ(outcome(verify(withClaims(nested(64)))), "pass");
  EXPECT_EQ(outcome(verify(withClaims(nested(65)))), describe(F::ClaimsJson));
  // Far deeper input fails cleanly instead of exhausting the stack.
  EXPECT_EQ(outcome(verify(withClaims(nested(200000)))), describe(F::ClaimsJson));
  // 100,000 objects opened and none closed. The header is read before the signature is checked, so
  // the depth limit has to hold for text that no key vouches for.
  std::string deepHeader;
  for (int i = 0; i < 100000; ++i) deepHeader += R"({"a":)";
  EXPECT_EQ(outcome(verify(makeToken(deepHeader, "{}", kKey))), describe(F::HeaderJson));
}

TEST_F(VerifyTest, LargeTokens) {
  // Values beyond the inline buffers take the heap and come out whole.
  const std::string big(300000, 'x');
  std::string many = "{";
  // Each entry ends in a comma, which is valid only because the v member follows and closes the
  // object.
  for (int i = 0; i < 5000; ++i)
    many += "\"k" + std::to_string(i) + "\":" + std::to_string(i) + ",";
  many += "\"v\":\"" + big + "\"}";
  auto result = verify(withClaims(many));
  ASSERT_EQ(outcome(result), "pass");
  const auto& claims = std::get<ParsedToken>(result).claims;
  // 5,000 numbered members and v. Looking up k4999, the last one numbered, shows that none were
  // dropped towards the end.
  EXPECT_EQ(claims.size(), 5001u);
  EXPECT_EQ(claims.at("k4999"), 4999.0);
  EXPECT_EQ(claims.at("v").as_string().size(), big.size());
}

TEST_F(VerifyTest, TamperedTokensFail) {
  // Covers claims given as an object and as null, and each of the three algorithms, whose MACs
  // differ in length.
  for (const auto& token : {
           withClaims(R"({"sub":1})"),
           withClaims("null"),
           makeToken(R"({"alg":"HS384"})", R"({"sub":1})", kKey, Algorithm::HS384),
           makeToken(R"({"alg":"HS512"})", R"({"sub":1})", kKey, Algorithm::HS512),
       }) {
    testing::expectTamperingDetected(token, select_, kNow);
  }
}

TEST_F(VerifyTest, ConcurrentVerificationsShareTheKey) {
  const std::string good = withClaims(R"({"sub":1,"name":"Jon Doe"})");
  const std::string bad = makeToken(kHeader, R"({"sub":1})", "another key");
  // One slot per thread, created before any thread starts, so each thread writes to its own
  // element and the vector never reallocates; no lock is needed.
  std::vector<int> errors(8, 0);
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    // The thread number is captured by value because the loop goes on changing it. The rest is
    // captured by reference and stays alive, as the threads are joined before the function ends.
    threads.emplace_back([&, t] {
      for (int i = 0; i < 300; ++i) {
        // A good and a bad token alternate on the same key, so state leaking from one verification
        // into another would show as a wrong outcome in either direction.
        auto ok = verify(good);
        auto* parsed = std::get_if<ParsedToken>(&ok);
        if (parsed == nullptr || parsed->claims.at("name") != "Jon Doe") ++errors[t];
        if (outcome(verify(bad)) != describe(F::Signature)) ++errors[t];
      }
    });
  }
  // Joining comes before the counters are read, since reading them while threads still write would
  // be a data race. Destroying a thread that was not joined would end the program.
  for (auto& th : threads) th.join();
  for (const int e : errors) EXPECT_EQ(e, 0);
}

}  // namespace
}  // namespace latchkey
