// The drain on SIGTERM and SIGINT that DRAIN_SECONDS turns on: the server
// stops taking connections, answers the requests it has begun and closes its
// connections, and the process exits 0 once none is left or when the bound
// has passed; a second signal ends the process at once.
#pragma once

#include <chrono>
#include <functional>
#include <memory>

#include "http/server.hpp"
#include "log/logger.hpp"

namespace latchkey {

class DrainOnSignal {
 public:
  // Takes SIGTERM and SIGINT from here on (Asio's signal handler only writes
  // to a pipe, which the server's first event loop reads once it serves):
  // the first starts a drain of `server` bounded by `bound`, after
  // `starting()` (readiness, systemd). No thread is added: one more would
  // make glibc take its multi-threaded path in every system call of a
  // single-loop server (some 190 instructions per request).
  DrainOnSignal(http::Server& server, Logger& log, std::chrono::seconds bound,
                std::function<void()> starting);
  ~DrainOnSignal();
  DrainOnSignal(const DrainOnSignal&) = delete;
  DrainOnSignal& operator=(const DrainOnSignal&) = delete;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace latchkey
