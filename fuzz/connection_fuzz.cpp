// What one connection may be sent, up to the sizes the service admits and
// past them: requests one after another, with bodies of a declared length or
// chunked, chunk extensions and trailer fields, heads and bodies of up to a
// megabyte. Each input goes to the service running in this process
// (server_harness.hpp) on a fresh connection, the client half-closes, and the
// answers are read until the server closes; the checks are fuzz_request's:
// every answer well framed, no secret in any, the connection closed after EOF,
// and other clients still served.
//
// Mutation grows an input a few bytes at a time, far too slowly to reach a
// megabyte, so an input is a compact form of what is sent. Its bytes are sent
// as they are, except that the three bytes
//
//   1E 1F n    repeat the byte sent before them (n + 1) * 1024 more times
//
// so that a run dropped anywhere into a name or a value makes it 1 to 256 KiB
// longer. 1E 1F (the ASCII record and unit separators) appear in no request,
// and mutation seldom makes them by chance, as it does runs of 00 or FF bytes.
// A 1E 1F at the very start or with no byte after it is sent as it is. What is
// sent stops at 1152 KiB, past both the header limit (1 MiB + 4 KiB) and the
// read buffer's limit (the header limit + 64 KiB). The dictionary
// (dict/connection.dict) holds such runs as well as chunk framing and trailers.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "harness.hpp"
#include "server_harness.hpp"

namespace {

constexpr std::size_t kMaxWire = 1152 * 1024;
constexpr std::size_t kRunUnit = 1024;
// Another client is served in between every this many inputs.
constexpr unsigned kLivenessEvery = 16;

// The bytes an input stands for, into `wire`.
void expand(std::string_view input, std::string& wire) {
  wire.clear();
  std::size_t i = 0;
  while (i < input.size() && wire.size() < kMaxWire) {
    if (input[i] == '\x1e' && input.size() - i >= 3 && input[i + 1] == '\x1f' && !wire.empty()) {
      const std::size_t run = (static_cast<unsigned char>(input[i + 2]) + 1) * kRunUnit;
      wire.append(std::min(run, kMaxWire - wire.size()), wire.back());
      i += 3;
    } else {
      wire.push_back(input[i]);
      ++i;
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  latchkey::fuzz::serverHarness();
  latchkey::fuzz::checkAlive();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // Kept from one input to the next, so that a large one costs no new block.
  static std::string wire;
  expand(latchkey::fuzz::asText(data, size), wire);
  latchkey::fuzz::exchangeAndCheck(wire, kLivenessEvery);
  return 0;
}
