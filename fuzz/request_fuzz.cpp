// The whole request path: raw bytes through the real HTTP parser, router,
// middleware and handlers. Each input is sent as it is on a fresh connection to
// the service running in this process (server_harness.hpp), the client
// half-closes, and the answers are read until the server closes. Every answer
// must be well framed, no answer may carry a secret, the server must close
// every connection it was sent EOF on, and it must go on answering other
// clients.
#include <cstddef>
#include <cstdint>

#include "harness.hpp"
#include "server_harness.hpp"

namespace {

// Another client is served in between every this many inputs.
constexpr unsigned kLivenessEvery = 64;

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  latchkey::fuzz::serverHarness();
  latchkey::fuzz::checkAlive();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  latchkey::fuzz::exchangeAndCheck(latchkey::fuzz::asText(data, size), kLivenessEvery);
  return 0;
}
