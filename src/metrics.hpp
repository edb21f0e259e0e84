// The service's metrics for Prometheus: the frame's counters (see
// http/metrics.hpp), the service's own (token checks, logins), the build and
// the keys in use, and the process, written in the text exposition format
// 0.0.4 and served on an address of their own.
#pragma once

#include <atomic>
#include <cstddef>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "http/metrics.hpp"
#include "http/router.hpp"
#include "token.hpp"

namespace latchkey {

namespace metrics {

// Who checked a token.
enum class Checker { gate, refresh };
// What became of a login.
enum class Login { issued, unknownUser, wrongPassword, failed };

// The outcomes of a token check: admitted, each TokenFailure, and "missing"
// (the gate found no bearer token).
inline constexpr std::size_t kTokenOutcomes = 13;
inline constexpr std::size_t kMissingToken = kTokenOutcomes - 1;
inline constexpr std::size_t kLogins = 4;
// Where they are counted in a loop's event slots.
inline constexpr std::size_t kTokenSlot = 0;
inline constexpr std::size_t kLoginSlot = 2 * kTokenOutcomes;
static_assert(kLoginSlot + kLogins <= http::kEventSlots);

// The label value of an outcome: "admitted", a failure's name, or "missing".
std::string_view tokenOutcomeName(std::size_t outcome);
std::string_view loginName(Login login);

inline std::size_t tokenOutcome(const std::variant<ParsedToken, TokenFailure>& verified) {
  if (const TokenFailure* failure = std::get_if<TokenFailure>(&verified))
    return 1 + static_cast<std::size_t>(*failure);
  return 0;
}

// Counts a token check on this thread's loop, when metrics are on.
inline void countTokenCheck(Checker checker, std::size_t outcome) {
  if (http::LoopCounters* counters = http::loopCounters)
    counters->events[kTokenSlot + static_cast<std::size_t>(checker) * kTokenOutcomes + outcome]
        .add();
}
inline void countTokenCheck(Checker checker,
                            const std::variant<ParsedToken, TokenFailure>& verified) {
  if (http::LoopCounters* counters = http::loopCounters)
    counters
        ->events[kTokenSlot + static_cast<std::size_t>(checker) * kTokenOutcomes +
                 tokenOutcome(verified)]
        .add();
}
inline void countLogin(Login login) {
  if (http::LoopCounters* counters = http::loopCounters)
    counters->events[kLoginSlot + static_cast<std::size_t>(login)].add();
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
  const http::Router& served_;
  std::vector<KeyInfo> keys_;
  http::Router router_;
  std::atomic<bool> ready_{false};
};

// The media type of the exposition.
inline constexpr std::string_view kExpositionType = "text/plain; version=0.0.4; charset=utf-8";

}  // namespace latchkey
