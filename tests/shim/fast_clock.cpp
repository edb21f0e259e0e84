// Preloaded into the executable by the process tests (LD_PRELOAD) to run its
// monotonic clock LATCHKEY_CLOCK_SPEED times as fast as the real one: a
// reading of CLOCK_MONOTONIC is the first reading plus that many times the
// time since, and poll(2) waits that many times shorter. A wait that the
// executable bounds by a deadline on that clock ends that much sooner,
// without the deadline it computes or reports changing. Without the variable
// (or with a speed below 2) both pass through unchanged.
#include <dlfcn.h>
#include <poll.h>
#include <time.h>

#include <cerrno>
#include <cstdlib>

namespace {

// The factor LATCHKEY_CLOCK_SPEED names, read once; 1 when it names none.
long long speed() {
  static const long long factor = [] {
    const char* given = std::getenv("LATCHKEY_CLOCK_SPEED");
    const long long n = given != nullptr ? std::strtoll(given, nullptr, 10) : 1;
    return n >= 2 && n <= 1000 ? n : 1;
  }();
  return factor;
}

template <typename F>
F next(const char* name) {
  return reinterpret_cast<F>(dlsym(RTLD_NEXT, name));
}

constexpr long long kNanosPerSecond = 1'000'000'000;

}  // namespace

extern "C" int clock_gettime(clockid_t clock, timespec* time) {
  using ClockGettime = int (*)(clockid_t, timespec*);
  static const auto real = next<ClockGettime>("clock_gettime");
  if (real == nullptr) {
    errno = ENOSYS;
    return -1;
  }
  const int result = real(clock, time);
  if (result != 0 || clock != CLOCK_MONOTONIC || speed() == 1) return result;
  const long long now = time->tv_sec * kNanosPerSecond + time->tv_nsec;
  static const long long origin = now;
  const long long fast = origin + (now - origin) * speed();
  time->tv_sec = fast / kNanosPerSecond;
  time->tv_nsec = fast % kNanosPerSecond;
  return 0;
}

extern "C" int poll(pollfd* fds, nfds_t count, int timeout) {
  using Poll = int (*)(pollfd*, nfds_t, int);
  static const auto real = next<Poll>("poll");
  if (real == nullptr) {
    errno = ENOSYS;
    return -1;
  }
  if (timeout > 0) timeout = static_cast<int>((timeout + speed() - 1) / speed());
  return real(fds, count, timeout);
}
