// The service's metrics for Prometheus: the frame's counters (see
// http/counters.hpp), the service's own (token checks, logins), the build and
// the keys in use, and the process, written in the text exposition format
// 0.0.4 and served on an address of their own.
#pragma once

#include <atomic>
#include <cstddef>
#include <iterator>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "http/access.hpp"
#include "http/counters.hpp"
#include "http/router.hpp"
#include "token.hpp"

namespace latchkey {

namespace metrics {

// Who checked a token, in the order of their label values.
enum class Checker { gate, refresh };
inline constexpr std::string_view kCheckerLabels[] = {"gate", "refresh"};
inline constexpr std::size_t kCheckers = std::size(kCheckerLabels);

// The outcomes of a token check, each with its label value: admitted, each
// TokenFailure in the order of its enum, and missing (the gate found no
// bearer token). An outcome's number is its place in this table.
struct TokenOutcomeLabel {
  std::optional<TokenFailure> failure;  // none for admitted and missing
  std::string_view label;
};
inline constexpr TokenOutcomeLabel kTokenOutcomes[] = {
    {std::nullopt, "admitted"},
    {TokenFailure::Segments, "segments"},
    {TokenFailure::HeaderEncoding, "header_encoding"},
    {TokenFailure::HeaderJson, "header_json"},
    {TokenFailure::Algorithm, "algorithm"},
    {TokenFailure::KeyRefused, "key_refused"},
    {TokenFailure::Signature, "signature"},
    {TokenFailure::ClaimsEncoding, "claims_encoding"},
    {TokenFailure::ClaimsJson, "claims_json"},
    {TokenFailure::Expired, "expired"},
    {TokenFailure::IssuedInFuture, "issued_in_future"},
    {TokenFailure::NotYetValid, "not_yet_valid"},
    {std::nullopt, "missing"},
};
inline constexpr std::size_t kTokenOutcomeCount = std::size(kTokenOutcomes);
inline constexpr std::size_t kAdmitted = 0;
inline constexpr std::size_t kMissingToken = kTokenOutcomeCount - 1;
// Each failure sits at its enum's value plus one, and every failure has its row.
static_assert([] {
  for (std::size_t i = 1; i < kMissingToken; ++i)
    if (kTokenOutcomes[i].failure != static_cast<TokenFailure>(i - 1)) return false;
  return kTokenOutcomes[kMissingToken - 1].failure == TokenFailure::NotYetValid;
}());

// What became of a login, in the order of their label values.
enum class Login { issued, unknownUser, wrongPassword, failed };
inline constexpr std::string_view kLoginLabels[] = {"issued", "unknown_user", "wrong_password",
                                                    "failed"};
inline constexpr std::size_t kLogins = std::size(kLoginLabels);

inline std::size_t tokenOutcome(const std::variant<ParsedToken, TokenFailure>& verified) {
  if (const TokenFailure* failure = std::get_if<TokenFailure>(&verified))
    return 1 + static_cast<std::size_t>(*failure);
  return kAdmitted;
}

}  // namespace metrics

}  // namespace latchkey

namespace latchkey::http {

// The service's counts of one event loop, on cache lines of their own.
struct alignas(64) ServiceCounts {
  Counter tokenChecks[metrics::kCheckers][metrics::kTokenOutcomeCount];
  Counter logins[metrics::kLogins];
};

}  // namespace latchkey::http

namespace latchkey {

namespace metrics {

// The service's counts of this thread's loop; null with metrics off.
inline http::ServiceCounts* serviceCounts() {
  const http::LoopCounters* loop = http::loopCounters;
  return loop ? loop->service : nullptr;
}

// Counts a token check on this thread's loop, when metrics are on.
inline void countTokenCheck(Checker checker, std::size_t outcome) {
  http::noteOutcome(kTokenOutcomes[outcome].label);
  if (http::ServiceCounts* counts = serviceCounts())
    counts->tokenChecks[static_cast<std::size_t>(checker)][outcome].add();
}
inline void countTokenCheck(Checker checker,
                            const std::variant<ParsedToken, TokenFailure>& verified) {
  countTokenCheck(checker, tokenOutcome(verified));
}
inline void countLogin(Login login) {
  http::noteOutcome(kLoginLabels[static_cast<std::size_t>(login)]);
  if (http::ServiceCounts* counts = serviceCounts())
    counts->logins[static_cast<std::size_t>(login)].add();
}

}  // namespace metrics

// A key in use, as the metrics name it: its role ("signing": the key that
// signs and checks tokens) and its fingerprint, never the key.
struct KeyInfo {
  std::string role;
  std::string fingerprint;
};

// The /proc figures of a process, as the exposition gives them.
struct ProcessFigures {
  double cpuSeconds = 0;
  double residentBytes = 0;
  double virtualBytes = 0;
  double openFds = 0;
  double maxFds = 0;
  double startTimeSeconds = 0;
};
// This process's figures; a figure that cannot be read is left out (false).
bool readProcessFigures(ProcessFigures& figures);

class Metrics {
 public:
  // Counts `loops` event loops whose requests `served` routes; `keys` are
  // shown as info series. The router must outlive the metrics.
  Metrics(std::size_t loops, const http::Router& served, std::vector<KeyInfo> keys);
  Metrics(const Metrics&) = delete;
  Metrics& operator=(const Metrics&) = delete;

  http::Counters& counters() { return counters_; }

  // The exposition of every series, the process's included.
  std::string exposition() const;
  // The same with the process's figures given.
  std::string exposition(const ProcessFigures* process) const;

  // GET /metrics, and GET and HEAD of /livez (200 "live" while the process
  // serves) and /readyz (200 "ready" while ready, else 503 "draining").
  const http::Router& router() const { return router_; }

  // Readiness, from any thread: set once the service's listener is bound,
  // cleared when a drain begins. Not ready at first.
  void setReady(bool ready) { ready_.store(ready, std::memory_order_relaxed); }

 private:
  http::Counters counters_;
  std::unique_ptr<http::ServiceCounts[]> service_;
  const http::Router& served_;
  std::vector<KeyInfo> keys_;
  http::Router router_;
  std::atomic<bool> ready_{false};
};

// The media type of the exposition.
inline constexpr std::string_view kExpositionType = "text/plain; version=0.0.4; charset=utf-8";

}  // namespace latchkey
