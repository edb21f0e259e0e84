// Many clients at once on every endpoint: each must get its own, correct
// answers. Run under ThreadSanitizer by scripts/test.
#include <atomic>
#include <thread>

#include "service_fixture.hpp"

namespace latchkey::testing {
namespace {

class ConcurrencyTest : public ServiceTest {};

TEST_F(ConcurrencyTest, ParallelClientsOnAllEndpoints) {
  // Made once before the threads start and only read by them: a repeated login must return this
  // same access token, and a refresh this same refresh token.
  const TokenPair pair = login();
  const std::string refreshBody = R"({"refresh_token":")" + pair.refresh_token + R"("})";
  constexpr int kClients = 16;
  constexpr int kRounds = 40;
  // Clients count wrong answers here, and one check after the joins reports the total.
  std::atomic<int> wrong{0};
  std::vector<std::thread> clients;
  for (int i = 0; i < kClients; ++i) {
    // Captures i by value because the loop goes on changing it; the rest is by reference, which
    // holds since the joins come before those locals end.
    clients.emplace_back([&, i] {
      Client c(port());
      for (int round = 0; round < kRounds; ++round) {
        // Adding i puts neighbouring clients on different endpoints: client 0 begins with GET /,
        // client 3 with /private. Over 40 rounds each client sends every kind of request 8 times.
        switch ((i + round) % 5) {
          case 0:
            c.send(request("GET", "/"));
            if (auto r = c.read(); !r || r->body != "Hello, World!") ++wrong;
            break;
          case 1:
            c.send(request("POST", "/login", {"Content-Type: application/x-www-form-urlencoded"},
                           "username=jon&password=s3cret+pass"));
            if (auto r = c.read(); !r || pairOf(*r).access_token != pair.access_token) ++wrong;
            break;
          case 2:
            c.send(request("GET", "/admin", {"Authorization: Bearer " + pair.access_token}));
            if (auto r = c.read(); !r || r->body != "Welcome Jon Doe!") ++wrong;
            break;
          case 3:
            c.send(
                request("GET", "/private", {"Authorization: Bearer " + pair.access_token + "x"}));
            if (auto r = c.read(); !r || r->status != 401) ++wrong;
            break;
          case 4:
            c.send(request("POST", "/token", {"Content-Type: application/json"}, refreshBody));
            if (auto r = c.read(); !r || pairOf(*r).refresh_token != pair.refresh_token) ++wrong;
            break;
        }
      }
    });
  }
  for (auto& t : clients) t.join();
  EXPECT_EQ(wrong.load(), 0);
}

}  // namespace
}  // namespace latchkey::testing
