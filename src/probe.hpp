// --probe: a health check that asks the service on this host for its greeting.
#pragma once

#include <chrono>
#include <optional>

#include "http/address.hpp"

namespace latchkey {

// How long --probe waits for the whole exchange, connecting included.
inline constexpr std::chrono::milliseconds kProbeTimeout{3000};

// Asks GET / of the service on this host, over IPv4 and then IPv6 loopback,
// on port 1323 or that of `listen` (LISTEN_ADDRESS); one with a host is asked
// at that host alone (its loopback where it names every address). Returns
// the exit status: 0 on the greeting within `wait`, else 1 with the reason on
// standard error.
int probe(const std::optional<http::ListenAddress>& listen,
          std::chrono::milliseconds wait = kProbeTimeout);

}  // namespace latchkey
