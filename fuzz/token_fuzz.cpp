// Token verification: verifyToken on any text, with a key selector that gives
// the one fixed key for every algorithm, alone or behind another key, both
// prepared for their issued headers with a key id; every MAC the target makes
// is checked against the key without prepared starts.
//
// Input: one control byte, then the token text.
//   bits 0-1  0: the text is verified as it is; 1-3: the text is taken as
//             "header.claims" and signed with HS256, HS384 or HS512 under the
//             key first, so that inputs also get past the signature check and
//             reach the time claims and the accepted path
//   bits 2-3  the selector: 0 gives the key, 1 refuses, 2 gives no key, 3
//             gives another key first and the key second (as while a key is
//             rotated; a kid naming the key has it tried first), which must
//             come to the same verdict as 0
//   bits 4-5  the clock: the fixed time, 0, the smallest or the largest int64
//
// Every accepted token, and every signed one, is also checked against the
// verifier's general JSON reader (checkGeneralReaderAgrees).
#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include <boost/json/serialize.hpp>

#include "base64url.hpp"
#include "fingerprint.hpp"
#include "harness.hpp"
#include "hmac.hpp"
#include "token.hpp"

namespace {

using namespace latchkey;
namespace json = boost::json;

// The keys as the service prepares them with TOKEN_KEY_ID=fingerprint: for
// the plain issued header and for the one naming their own fingerprint.
const HmacKey& key() {
  static const HmacKey k = tokenKey(fuzz::kSigningKey, keyFingerprint(fuzz::kSigningKey));
  return k;
}

// The same key without prepared starts, whose MACs must be the same.
const HmacKey& plainKey() {
  static const HmacKey k{fuzz::kSigningKey};
  return k;
}

// A key that signs nothing here: tried first, it must only ever fail.
const HmacKey& otherKey() {
  static const std::string bytes = std::string(fuzz::kSigningKey) + "-other";
  static const HmacKey k = tokenKey(bytes, keyFingerprint(bytes));
  return k;
}

std::string sign(Algorithm alg, std::string_view signingInput) {
  Mac mac, plain;
  FUZZ_CHECK(key().sign(alg, signingInput, mac));
  FUZZ_CHECK(plainKey().sign(alg, signingInput, plain) && plain.view() == mac.view());
  std::string out;
  base64urlAppend(out, mac.view());
  return out;
}

// A time claim as verifyToken is to read it: a number truncated toward zero,
// or nothing when it is not a number or truncates to zero.
std::optional<std::int64_t> timeClaim(const json::object& claims, std::string_view name) {
  const json::value* v = claims.if_contains(name);
  if (!v || !v->is_number()) return std::nullopt;
  const std::int64_t t = truncateToInt64(v->to_number<double>());
  if (t == 0) return std::nullopt;
  return t;
}

void checkAccepted(const ParsedToken& parsed, std::string_view token, std::int64_t now) {
  // Exactly three segments, and the signature is the key's MAC of the first two.
  const std::size_t first = token.find('.');
  const std::size_t second = token.find('.', first + 1);
  FUZZ_CHECK(first != std::string_view::npos && second != std::string_view::npos);
  FUZZ_CHECK(token.find('.', second + 1) == std::string_view::npos);
  std::string_view signature = token.substr(second + 1);
  while (!signature.empty() && signature.back() == '=') signature.remove_suffix(1);
  const std::string expected = sign(parsed.algorithm, token.substr(0, second));
  // The unused low bits of the last character may differ; everything else may not.
  FUZZ_CHECK(signature.size() == expected.size());
  FUZZ_CHECK(signature.substr(0, signature.size() - 1) ==
             std::string_view(expected).substr(0, expected.size() - 1));

  const json::value* alg = parsed.header.if_contains("alg");
  FUZZ_CHECK(alg && alg->is_string() && alg->get_string() == algorithmName(parsed.algorithm));

  if (auto t = timeClaim(parsed.claims, "exp")) FUZZ_CHECK(now <= *t);
  if (auto t = timeClaim(parsed.claims, "iat")) FUZZ_CHECK(now >= *t);
  if (auto t = timeClaim(parsed.claims, "nbf")) FUZZ_CHECK(now >= *t);

  (void)json::serialize(parsed.header);
  (void)json::serialize(parsed.claims);
}

// The verifier reads the issued header and claims texts without its general
// reader. The same header and claims bytes with a blank after each, signed
// afresh with `alg`, go through the general reader and must come out the same:
// the same failure, or the same values. A token whose own signature is wrong
// is left out, since the fresh one is right.
void checkGeneralReaderAgrees(std::string_view token, Algorithm alg, const KeySelector& selector,
                              std::int64_t now,
                              const std::variant<ParsedToken, TokenFailure>& result) {
  const std::size_t first = token.find('.');
  const std::size_t second = first == std::string_view::npos ? first : token.find('.', first + 1);
  if (second == std::string_view::npos || token.find('.', second + 1) != std::string_view::npos)
    return;
  if (std::holds_alternative<TokenFailure>(result) &&
      std::get<TokenFailure>(result) == TokenFailure::Signature)
    return;
  auto decoded = [](std::string_view segment) -> std::optional<std::string> {
    std::string out(base64urlMaxDecodedSize(segment.size()), '\0');
    const auto n = base64urlDecode(segment, reinterpret_cast<unsigned char*>(out.data()));
    if (!n) return std::nullopt;
    out.resize(*n);
    return out;
  };
  const auto header = decoded(token.substr(0, first));
  const auto claims = decoded(token.substr(first + 1, second - first - 1));
  if (!header || !claims) return;
  std::string other;
  base64urlAppend(other, *header + " ");
  other += '.';
  base64urlAppend(other, *claims + " ");
  const std::string input = other;
  other += '.';
  other += sign(alg, input);

  const auto again = verifyToken(other, selector, now);
  if (const auto* failure = std::get_if<TokenFailure>(&result)) {
    const auto* otherFailure = std::get_if<TokenFailure>(&again);
    FUZZ_CHECK(otherFailure && *otherFailure == *failure);
    return;
  }
  const auto& a = std::get<ParsedToken>(result);
  const auto* b = std::get_if<ParsedToken>(&again);
  FUZZ_CHECK(b && b->algorithm == a.algorithm);
  FUZZ_CHECK(json::serialize(a.header) == json::serialize(b->header));
  FUZZ_CHECK(json::serialize(a.claims) == json::serialize(b->claims));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const unsigned control = data[0];
  std::string token(fuzz::asText(data + 1, size - 1));

  const unsigned signWith = control & 3;
  const Algorithm alg = signWith == 2   ? Algorithm::HS384
                        : signWith == 3 ? Algorithm::HS512
                                        : Algorithm::HS256;
  if (signWith != 0) {
    token += '.';
    token += sign(alg, std::string_view(token).substr(0, token.size() - 1));
  }

  const unsigned selectorKind = control >> 2 & 3;
  const KeySelector keyAlone = [](Algorithm) { return &key(); };
  const KeySelector selector = [selectorKind](Algorithm) -> TokenKeys {
    if (selectorKind == 1 || selectorKind == 2) return {};
    if (selectorKind == 3) return {&otherKey(), &key()};
    return &key();
  };

  constexpr std::int64_t kClocks[] = {fuzz::kNow, 0, std::numeric_limits<std::int64_t>::min(),
                                      std::numeric_limits<std::int64_t>::max()};
  const std::int64_t now = kClocks[control >> 4 & 3];

  auto result = verifyToken(token, selector, now);
  if (selectorKind == 0) {
    // The prepared starts change no verdict.
    const KeySelector plainAlone = [](Algorithm) { return &plainKey(); };
    const auto plain = verifyToken(token, plainAlone, now);
    FUZZ_CHECK(result.index() == plain.index());
    if (const auto* failure = std::get_if<TokenFailure>(&result))
      FUZZ_CHECK(*failure == std::get<TokenFailure>(plain));
  }
  if (selectorKind == 3) {
    const auto alone = verifyToken(token, keyAlone, now);
    FUZZ_CHECK(result.index() == alone.index());
    if (const auto* failure = std::get_if<TokenFailure>(&result)) {
      FUZZ_CHECK(*failure == std::get<TokenFailure>(alone));
    } else {
      FUZZ_CHECK(json::serialize(std::get<ParsedToken>(result).claims) ==
                 json::serialize(std::get<ParsedToken>(alone).claims));
    }
  }
  if (auto* parsed = std::get_if<ParsedToken>(&result)) {
    FUZZ_CHECK(selectorKind == 0 || selectorKind == 3);
    checkAccepted(*parsed, token, now);
    checkGeneralReaderAgrees(token, parsed->algorithm, selector, now, result);
  } else if (signWith != 0) {
    checkGeneralReaderAgrees(token, alg, selector, now, result);
  } else if (selectorKind == 1 || selectorKind == 2) {
    // A refusing selector leaves only failures found before it is asked.
    const TokenFailure failure = std::get<TokenFailure>(result);
    FUZZ_CHECK(failure <= TokenFailure::KeyRefused);
  }
  return 0;
}
