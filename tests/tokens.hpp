// Test-side token crafting, independent of the service's own encoder: any
// header and claims bytes, signed with OpenSSL's one-shot HMAC.
#pragma once

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <string_view>

#include "token.hpp"

namespace latchkey::testing {

inline std::string b64url(std::string_view bytes) {
  std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(bytes.data()),
                          static_cast<int>(bytes.size()));
  out.resize(static_cast<std::size_t>(n));
  while (!out.empty() && out.back() == '=') out.pop_back();
  for (char& c : out) c = c == '+' ? '-' : c == '/' ? '_' : c;
  return out;
}

inline std::string b64urlDecode(std::string s) {
  for (char& c : s) c = c == '-' ? '+' : c == '_' ? '/' : c;
  std::size_t pad = (4 - s.size() % 4) % 4;
  s.append(pad, '=');
  std::string out(s.size(), '\0');
  int n =
      EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                      reinterpret_cast<const unsigned char*>(s.data()), static_cast<int>(s.size()));
  out.resize(n < 0 ? 0 : static_cast<std::size_t>(n) - pad);
  return out;
}

// "HS256", "HS384" or "HS512": the digest to sign with.
inline std::string sign(std::string_view input, std::string_view key,
                        std::string_view alg = "HS256") {
  const EVP_MD* md = alg == "HS384" ? EVP_sha384() : alg == "HS512" ? EVP_sha512() : EVP_sha256();
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  HMAC(md, key.data(), static_cast<int>(key.size()),
       reinterpret_cast<const unsigned char*>(input.data()), input.size(), mac, &len);
  return b64url(std::string_view(reinterpret_cast<char*>(mac), len));
}

// A token of exactly these header and claims bytes, signed with `signAlg`.
inline std::string makeToken(std::string_view header, std::string_view claims, std::string_view key,
                             std::string_view signAlg = "HS256") {
  std::string input = b64url(header) + "." + b64url(claims);
  return input + "." + sign(input, key, signAlg);
}

inline std::string hs256Header() {
  return R"({"alg":"HS256","typ":"JWT"})";
}

// The claims segment of a token, decoded.
inline std::string claimsOf(const std::string& token) {
  std::size_t a = token.find('.'), b = token.find('.', a + 1);
  return b64urlDecode(token.substr(a + 1, b - a - 1));
}

// A clock the test moves by hand.
class TestClock {
 public:
  explicit TestClock(std::chrono::system_clock::time_point t)
      : now_(std::make_shared<std::atomic<Rep>>(t.time_since_epoch().count())) {}
  void set(std::chrono::system_clock::time_point t) { now_->store(t.time_since_epoch().count()); }
  Clock clock() const {
    return [now = now_] {
      return std::chrono::system_clock::time_point(
          std::chrono::system_clock::duration(now->load()));
    };
  }

 private:
  using Rep = std::chrono::system_clock::rep;
  std::shared_ptr<std::atomic<Rep>> now_;
};

inline std::chrono::system_clock::time_point at(std::int64_t seconds, int millis = 0) {
  return std::chrono::system_clock::time_point(std::chrono::seconds(seconds) +
                                               std::chrono::milliseconds(millis));
}

}  // namespace latchkey::testing
