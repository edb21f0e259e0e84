// The access log's line format: one JSON line per answered request.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

namespace latchkey {

// What one access line says about a request. Every text field is checked
// against a narrow set of bytes as it is written, whatever its source: a field
// that does not pass is replaced by a fixed word, so no byte a client chose
// beyond a known method or route reaches the line, and no control byte,
// quote or backslash can appear in it.
struct AccessEntry {
  std::chrono::system_clock::time_point when;
  std::string_view peerAddress;  // numeric IPv4 or IPv6 text
  std::uint16_t peerPort = 0;
  std::string_view method;  // written only when it is a standard method, "other" otherwise
  std::string_view route;   // one of the routes' paths; empty: no route matched
  int status = 0;
  std::string_view outcome;  // a token check's or login's outcome name; empty: none
  std::uint64_t micros = 0;
  std::uint64_t bytesSent = 0;
};

// The longest route path that a line carries; a longer one reads "unmatched".
inline constexpr std::size_t kAccessRouteLimit = 64;

// The method as a view of a constant when it is a standard one; empty otherwise.
std::string_view standardMethod(std::string_view method);

// One line, ending in a line feed:
//   {"time":"...","peer":"...","port":N,"method":"...","route":"...","status":N,
//    "outcome":"...","micros":N,"bytes":N}
// time as the log's lines write it; "outcome" only when there is one; a peer
// address that is not numeric address text reads "unknown".
std::string formatAccessLine(const AccessEntry& entry);
// Appends that line to `out`.
void appendAccessLine(std::string& out, const AccessEntry& entry);

}  // namespace latchkey
