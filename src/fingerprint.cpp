/*
 * Feeds a label and then the key through one OpenSSL digest context and writes the first 8 of the
 * 32 digest bytes as hex, high half first.
 */
#include "fingerprint.hpp"

#include <openssl/evp.h>

#include <array>

#include "text/ascii.hpp"

namespace latchkey {

std::string keyFingerprint(std::string_view key) {
  static constexpr char kLabel[] = "latchkey signing key fingerprint v1";  // with its NUL
  std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
  unsigned int size = 0;
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  // The chain stops at the first failure, a null context included; EVP_MD_CTX_free accepts null,
  // so one free serves every path.
  bool ok = ctx && EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr) == 1 &&
            EVP_DigestUpdate(ctx, kLabel, sizeof kLabel) == 1 &&
            EVP_DigestUpdate(ctx, key.data(), key.size()) == 1 &&
            EVP_DigestFinal_ex(ctx, digest.data(), &size) == 1;
  EVP_MD_CTX_free(ctx);
  if (!ok || size < 8) return {};
  std::string out;
  for (unsigned i = 0; i < 8; ++i) {
    out += kHexDigits[digest[i] >> 4];
    out += kHexDigits[digest[i] & 0xf];
  }
  return out;
}

}  // namespace latchkey
