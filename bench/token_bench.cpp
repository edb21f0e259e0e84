/*
 * Times issuing a token pair, verifying an access token, and the bare HMAC that verification rests
 * on. The benchmarks share one key, and the verifying ones also share one selector; both are built
 * on first use and kept until exit. Tokens are issued before the timed loop, and failures are
 * gathered in a flag that is looked at only after it.
 */
#include <benchmark/benchmark.h>

#include <boost/json/monotonic_resource.hpp>

#include <chrono>
#include <cstddef>
#include <string>
#include <variant>

#include "hmac.hpp"
#include "token.hpp"

namespace latchkey {
namespace {

const HmacKey& benchKey() {
  static const HmacKey key("a benchmark signing key of thirty-two bytes");
  return key;
}

// Gives an empty string when signing fails, which the verifying benchmarks then report as a token
// that did not verify.
std::string issuedAccessToken() {
  const TokenIssuer issuer(benchKey(), systemClock());
  TokenPair pair;
  if (issuer.generateTokenPair(pair).failed()) return {};
  return std::string(pair.access_token.view());
}

// Any algorithm other than HS256 gets a null pointer, meaning no key.
const KeySelector& hs256Selector() {
  static const KeySelector select = [](Algorithm algorithm) -> const HmacKey* {
    return algorithm == Algorithm::HS256 ? &benchKey() : nullptr;
  };
  return select;
}

void BM_GenerateTokenPair(benchmark::State& state) {
  const TokenIssuer issuer(benchKey(), systemClock());
  TokenPair pair;
  bool ok = true;
  for (auto _ : state) {
    ok &= !issuer.generateTokenPair(pair).failed();
    benchmark::DoNotOptimize(pair);
  }
  if (!ok) state.SkipWithError("signing failed");
}
BENCHMARK(BM_GenerateTokenPair);

void BM_VerifyAccessToken(benchmark::State& state) {
  const std::string token = issuedAccessToken();
  // Read once, so the clock is not timed and the token cannot expire in the middle of a long run.
  const std::int64_t now = unixSeconds(std::chrono::system_clock::now());
  bool ok = true;
  for (auto _ : state) {
    auto result = verifyToken(token, hs256Selector(), now);
    // Alternative 0 of the variant is the verified outcome; one failure keeps ok false for good.
    ok &= result.index() == 0;
    benchmark::DoNotOptimize(result);
  }
  if (!ok) state.SkipWithError("the issued token did not verify");
}
// Runs with 1, 2 and 4 threads, each issuing its own token while sharing the key and selector.
BENCHMARK(BM_VerifyAccessToken)->ThreadRange(1, 4);

// The same, with the values built where a request builds them: a monotonic
// resource on a buffer of 1 KiB, made afresh for each token.
void BM_VerifyAccessTokenInRequestStorage(benchmark::State& state) {
  const std::string token = issuedAccessToken();
  const std::int64_t now = unixSeconds(std::chrono::system_clock::now());
  bool ok = true;
  for (auto _ : state) {
    alignas(std::max_align_t) unsigned char buffer[1024];
    // Declared after the buffer and before the result, so destruction runs result, arena, buffer.
    // The storage_ptr does not own the arena, and needs beyond 1 KiB go to the heap.
    boost::json::monotonic_resource arena(buffer, sizeof buffer);
    auto result = verifyToken(token, hs256Selector(), now, boost::json::storage_ptr(&arena));
    ok &= result.index() == 0;
    benchmark::DoNotOptimize(result);
  }
  if (!ok) state.SkipWithError("the issued token did not verify");
}
BENCHMARK(BM_VerifyAccessTokenInRequestStorage);

// The floor for verification: one prepared HMAC-SHA256 of the access token's
// signing input, the one step of verifying that cannot be avoided.
void BM_HmacSha256SigningInput(benchmark::State& state) {
  const std::string token = issuedAccessToken();
  // Cuts at the last dot: "h.p.s" gives "h.p". The view points into token, which must outlive it.
  const std::string_view input = std::string_view(token).substr(0, token.rfind('.'));
  Mac mac;
  bool ok = true;
  for (auto _ : state) {
    ok &= benchKey().sign(Algorithm::HS256, input, mac);
    benchmark::DoNotOptimize(mac);
  }
  if (!ok) state.SkipWithError("signing failed");
}
BENCHMARK(BM_HmacSha256SigningInput)->ThreadRange(1, 4);

}  // namespace
}  // namespace latchkey
