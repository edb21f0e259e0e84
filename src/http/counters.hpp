// Counters of the HTTP frame, kept per event loop: each loop's thread alone
// writes its own block, with a plain load and store (no locked instruction,
// no cache line that another core writes), and a scrape sums the blocks. The
// tables have a fixed size, so counting allocates nothing. With metrics off no
// block exists, and the frame tests one thread-local pointer where it counts.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>

namespace latchkey::http {

// A count written by one thread and read by any. Relaxed: a scrape needs each
// count whole, not an order among them.
class Counter {
 public:
  void add(std::uint64_t n = 1) {
    value_.store(value_.load(std::memory_order_relaxed) + n, std::memory_order_relaxed);
  }
  std::uint64_t value() const { return value_.load(std::memory_order_relaxed); }

 private:
  std::atomic<std::uint64_t> value_{0};
};

// The statuses counted each under its own number: the final statuses the
// service answers with. 200 for every success; 400 a malformed head or a
// missing or malformed token; 401 a refused token, login or admin; 404 and 405
// the router; 431 a head too large; 500 a handler's failure; 501 a framing not
// implemented; 503 /readyz while draining. Any other (a test's own handler,
// say) counts as "other". A test reads the answering calls in src/ and fails
// on a status answered there but missing here.
inline constexpr std::array<int, 9> kCountedStatuses = {200, 400, 401, 404, 405,
                                                        431, 500, 501, 503};
inline constexpr std::size_t kStatusSlots = kCountedStatuses.size() + 1;
inline constexpr std::size_t kOtherStatus = kCountedStatuses.size();

// The slot of `status` in the status tables.
inline std::size_t statusSlot(int status) {
  static constexpr auto kSlots = [] {
    std::array<std::uint8_t, 600> slots{};
    slots.fill(kOtherStatus);
    for (std::size_t i = 0; i < kCountedStatuses.size(); ++i) slots[kCountedStatuses[i]] = i;
    return slots;
  }();
  return status >= 0 && status < static_cast<int>(kSlots.size()) ? kSlots[status] : kOtherStatus;
}

// Route slots: one per distinct route path (see Router), the paths beyond the
// table's size sharing the last slot with requests that match no route.
inline constexpr std::size_t kRouteSlots = 16;
inline constexpr std::size_t kNoRoute = kRouteSlots - 1;

// Upper bounds of the request duration histogram's buckets, in nanoseconds:
// from 10 microseconds (a greeting) to 5 seconds (a slow client's body).
inline constexpr std::array<std::uint64_t, 18> kDurationBounds = {
    10'000,      25'000,      50'000,      100'000,       250'000,       500'000,
    1'000'000,   2'500'000,   5'000'000,   10'000'000,    25'000'000,    50'000'000,
    100'000'000, 250'000'000, 500'000'000, 1'000'000'000, 2'500'000'000, 5'000'000'000};
// The buckets, the last one above every bound (+Inf).
inline constexpr std::size_t kDurationBuckets = kDurationBounds.size() + 1;

// The counts of the service above the frame (token checks, logins), one block
// per event loop beside the frame's. The service defines it; the frame only
// carries a pointer to it.
struct ServiceCounts;

// One event loop's counts, on cache lines of its own.
struct alignas(64) LoopCounters {
  // Requests that reached the router, by route slot and status slot.
  Counter requests[kRouteSlots][kStatusSlots];
  // Each request's time from its head's parsing to its answer's writing.
  // Buckets are counted singly; the exposition adds them up.
  Counter durations[kRouteSlots][kDurationBuckets];
  Counter durationNanos[kRouteSlots];
  // Answers the frame gives before any handler (a malformed head, say), by status slot.
  Counter refusals[kStatusSlots];
  Counter accepted;
  Counter closed;
  Counter acceptErrors;
  // This loop's block of the service's counts; null until the service sets it.
  ServiceCounts* service = nullptr;

  void request(std::size_t route, int status, std::chrono::nanoseconds elapsed) {
    requests[route][statusSlot(status)].add();
    const auto ns = static_cast<std::uint64_t>(elapsed.count() > 0 ? elapsed.count() : 0);
    std::size_t bucket = 0;
    while (bucket < kDurationBounds.size() && ns > kDurationBounds[bucket]) ++bucket;
    durations[route][bucket].add();
    durationNanos[route].add(ns);
  }
};

// The counters of the event loop that this thread runs; null with metrics off
// and on threads that run no counted loop.
inline constinit thread_local LoopCounters* loopCounters = nullptr;

// The blocks of every event loop of one server.
class Counters {
 public:
  explicit Counters(std::size_t loops)
      : loops_(std::make_unique<LoopCounters[]>(loops)), size_(loops) {}
  std::size_t loops() const { return size_; }
  LoopCounters& loop(std::size_t i) { return loops_[i]; }
  const LoopCounters& loop(std::size_t i) const { return loops_[i]; }

  // The sum over the loops of the counter that `field` picks from a block.
  template <class Field>
  std::uint64_t sum(Field field) const {
    std::uint64_t total = 0;
    for (std::size_t i = 0; i < size_; ++i) total += field(loops_[i]).value();
    return total;
  }

 private:
  std::unique_ptr<LoopCounters[]> loops_;
  std::size_t size_;
};

}  // namespace latchkey::http
