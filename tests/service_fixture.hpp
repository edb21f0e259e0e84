// The whole service in-process on an ephemeral port, with a clock the test sets.
#pragma once

#include <boost/json.hpp>

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "service.hpp"
#include "support.hpp"
#include "tokens.hpp"

namespace latchkey::testing {

inline constexpr std::int64_t kNow = 1800000000;  // a ten-digit Unix time
inline const std::string kKey = "test-signing-key-0123456789abcdef";
inline const std::string kPassword = "s3cret pass";
// The second key of a service set up as during a key rotation.
inline const std::string kAcceptedKey = "test-accepted-key-fedcba9876543210";

class ServiceTest : public ::testing::Test {
 protected:
  ServiceTest() : ServiceTest(ServiceSettings{kKey, kPassword}) {}
  explicit ServiceTest(ServiceSettings settings)
      : service_(std::move(settings), clock_.clock()), server_(service_.router()) {}

  TestClock clock_{at(kNow, 300)};
  Service service_;
  TestServer server_;

  std::uint16_t port() const { return server_.port(); }

  Response send(const std::string& raw) { return roundTrip(port(), raw); }
  Response get(const std::string& target, std::vector<std::string> headers = {}) {
    return send(request("GET", target, std::move(headers)));
  }
  Response post(const std::string& target, const std::string& contentType, const std::string& body,
                std::vector<std::string> headers = {}) {
    if (!contentType.empty()) headers.push_back("Content-Type: " + contentType);
    return send(request("POST", target, std::move(headers), body));
  }
  Response bearer(const std::string& target, const std::string& token) {
    return get(target, {"Authorization: Bearer " + token});
  }

  // A pair from POST /login.
  TokenPair login() {
    auto r =
        post("/login", "application/x-www-form-urlencoded", "username=jon&password=s3cret+pass");
    EXPECT_EQ(r.status, 200) << r.body;
    return pairOf(r);
  }

  static TokenPair pairOf(const Response& r) {
    TokenPair p;
    boost::system::error_code ec;
    auto v = boost::json::parse(r.body, ec);
    if (ec || !v.is_object()) {
      ADD_FAILURE() << "not a token pair: " << r.body;
      return p;
    }
    if (auto* a = v.as_object().if_contains("access_token"))
      p.access_token = a->as_string().c_str();
    if (auto* b = v.as_object().if_contains("refresh_token"))
      p.refresh_token = b->as_string().c_str();
    return p;
  }

  // The claims texts that tokens issued at second `t` carry.
  static std::string accessClaims(std::int64_t t) {
    return R"({"admin":true,"exp":)" + std::to_string(t + 900) + R"(,"name":"Jon Doe","sub":1})";
  }
  static std::string refreshClaims(std::int64_t t) {
    return R"({"exp":)" + std::to_string(t + 86400) + R"(,"sub":1})";
  }

  // A token of these claims under `key`, its header naming only `alg`.
  static std::string tokenUnder(const std::string& key, const std::string& claims,
                                Algorithm alg = Algorithm::HS256) {
    return makeToken(R"({"alg":")" + std::string(algorithmName(alg)) + R"("})", claims, key, alg);
  }

  // The pair issued at second `t`, byte for byte, under the signing key.
  static TokenPair issuedPair(std::int64_t t) {
    return {makeToken(hs256Header(), accessClaims(t), kKey),
            makeToken(hs256Header(), refreshClaims(t), kKey)};
  }
};

}  // namespace latchkey::testing
