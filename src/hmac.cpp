#include "hmac.hpp"

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <cstring>

namespace latchkey {
namespace {

constexpr std::size_t kAlgorithms = 3;
constexpr std::size_t kMaxBlock = 128;  // SHA-384 and SHA-512 blocks; SHA-256 uses 64

const char* digestName(Algorithm alg) {
  switch (alg) {
    case Algorithm::HS256:
      return "SHA256";
    case Algorithm::HS384:
      return "SHA384";
    case Algorithm::HS512:
      return "SHA512";
  }
  return "SHA256";
}

struct MdCtxDeleter {
  void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};
using MdCtx = std::unique_ptr<EVP_MD_CTX, MdCtxDeleter>;

struct MdDeleter {
  void operator()(EVP_MD* m) const { EVP_MD_free(m); }
};

// One hash context per thread that signing works in: copying a prepared state
// into it reuses the context instead of making a new one per MAC.
EVP_MD_CTX* workContext() {
  thread_local MdCtx ctx(EVP_MD_CTX_new());
  return ctx.get();
}

// Wipes a buffer that held key material when it goes out of scope.
struct Cleansed {
  unsigned char* p;
  std::size_t n;
  ~Cleansed() { OPENSSL_cleanse(p, n); }
};

}  // namespace

std::string_view algorithmName(Algorithm alg) {
  switch (alg) {
    case Algorithm::HS256:
      return "HS256";
    case Algorithm::HS384:
      return "HS384";
    case Algorithm::HS512:
      return "HS512";
  }
  return {};
}

std::size_t macSize(Algorithm alg) {
  switch (alg) {
    case Algorithm::HS256:
      return 32;
    case Algorithm::HS384:
      return 48;
    case Algorithm::HS512:
      return 64;
  }
  return 0;
}

struct HmacKey::State {
  struct Prepared {
    std::unique_ptr<EVP_MD, MdDeleter> md;
    MdCtx inner;  // after absorbing key XOR ipad
    MdCtx outer;  // after absorbing key XOR opad
  };
  std::array<Prepared, kAlgorithms> byAlgorithm;
};

HmacKey::HmacKey(std::string_view keyBytes) {
  auto state = std::make_unique<State>();
  for (std::size_t i = 0; i < kAlgorithms; ++i) {
    auto& prepared = state->byAlgorithm[i];
    prepared.md.reset(EVP_MD_fetch(nullptr, digestName(static_cast<Algorithm>(i)), nullptr));
    if (!prepared.md) return;
    const EVP_MD* md = prepared.md.get();
    const auto block = static_cast<std::size_t>(EVP_MD_get_block_size(md));
    if (block == 0 || block > kMaxBlock) return;

    // A key longer than the hash block is replaced by its hash (RFC 2104).
    unsigned char key[kMaxBlock] = {};
    Cleansed wipeKey{key, sizeof key};
    std::size_t keyLen = keyBytes.size();
    if (keyLen > block) {
      unsigned int hashed = 0;
      if (EVP_Digest(keyBytes.data(), keyBytes.size(), key, &hashed, md, nullptr) != 1) return;
      keyLen = hashed;
    } else if (keyLen > 0) {
      std::memcpy(key, keyBytes.data(), keyLen);
    }

    unsigned char ipad[kMaxBlock];
    unsigned char opad[kMaxBlock];
    Cleansed wipeIpad{ipad, sizeof ipad};
    Cleansed wipeOpad{opad, sizeof opad};
    for (std::size_t j = 0; j < block; ++j) {
      ipad[j] = static_cast<unsigned char>(key[j] ^ 0x36);
      opad[j] = static_cast<unsigned char>(key[j] ^ 0x5c);
    }
    prepared.inner.reset(EVP_MD_CTX_new());
    prepared.outer.reset(EVP_MD_CTX_new());
    if (!prepared.inner || !prepared.outer) return;
    if (EVP_DigestInit_ex(prepared.inner.get(), md, nullptr) != 1 ||
        EVP_DigestUpdate(prepared.inner.get(), ipad, block) != 1 ||
        EVP_DigestInit_ex(prepared.outer.get(), md, nullptr) != 1 ||
        EVP_DigestUpdate(prepared.outer.get(), opad, block) != 1) {
      return;
    }
  }
  state_ = std::move(state);
}

HmacKey::~HmacKey() = default;
HmacKey::HmacKey(HmacKey&&) noexcept = default;
HmacKey& HmacKey::operator=(HmacKey&&) noexcept = default;

bool HmacKey::sign(Algorithm alg, std::string_view data, Mac& out) const {
  const auto index = static_cast<std::size_t>(alg);
  if (!state_ || index >= kAlgorithms) return false;
  const auto& prepared = state_->byAlgorithm[index];
  EVP_MD_CTX* work = workContext();
  if (work == nullptr) return false;

  unsigned char innerHash[EVP_MAX_MD_SIZE];
  unsigned int innerLen = 0;
  unsigned int outLen = 0;
  const bool ok = EVP_MD_CTX_copy_ex(work, prepared.inner.get()) == 1 &&
                  EVP_DigestUpdate(work, data.data(), data.size()) == 1 &&
                  EVP_DigestFinal_ex(work, innerHash, &innerLen) == 1 &&
                  EVP_MD_CTX_copy_ex(work, prepared.outer.get()) == 1 &&
                  EVP_DigestUpdate(work, innerHash, innerLen) == 1 &&
                  EVP_DigestFinal_ex(work, out.bytes.data(), &outLen) == 1;
  if (!ok || outLen != macSize(alg)) return false;
  out.size = outLen;
  return true;
}

}  // namespace latchkey
