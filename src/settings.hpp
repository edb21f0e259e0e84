// The settings: every one the service reads from its environment, read and
// checked in one place, each fault reported by the setting's name (never its
// value) on standard error.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "http/address.hpp"
#include "service.hpp"

namespace latchkey {

// The port the service listens on without LISTEN_ADDRESS.
inline constexpr std::uint16_t kServicePort = 1323;

struct Settings {
  // SIGNING_KEY, LOGIN_PASSWORD and ACCEPTED_SIGNING_KEY (each also as NAME_FILE).
  ServiceSettings service;
  // LISTEN_ADDRESS: port 1323 of every local address when unset.
  std::string listen = ":1323";
  // METRICS_ADDRESS: GET /metrics, /livez and /readyz; empty: none of them.
  std::string metrics;
  // DRAIN_SECONDS: the bound of a drain on SIGTERM and SIGINT; 0: no drain.
  int drainSeconds = 0;
  // ACCESS_LOG: the descriptor of the access log's lines (standard output or
  // standard error); -1: no access log.
  int accessLogFd = -1;
};

// Reads every setting as start-up does, reporting every fault, not only the
// first, and warning of short keys. Nothing when any fault was reported.
std::optional<Settings> readSettings();

// LISTEN_ADDRESS alone, as --probe needs it: nothing when it is unset or
// empty; false after reporting a malformed value.
bool readListenAddress(std::optional<http::ListenAddress>& address);

// --check: reads the settings as start-up does and prints the keys'
// fingerprints. Returns the exit status: 0, 2 for bad settings, 1 when a
// fingerprint could not be computed or the line not written.
int check();

}  // namespace latchkey
