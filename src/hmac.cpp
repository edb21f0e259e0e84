#include "hmac.hpp"

// The plain SHA-2 context functions are deprecated in OpenSSL 3 but kept and
// fully supported; see HmacKey::State for why they are used.
#define OPENSSL_SUPPRESS_DEPRECATED
#include <openssl/crypto.h>
#include <openssl/sha.h>

#include <cstring>

namespace latchkey {
namespace {

constexpr std::size_t kMaxBlock = 128;  // SHA-384 and SHA-512 blocks; SHA-256 uses 64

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

// The prepared states are the hash contexts after absorbing key XOR ipad and
// key XOR opad. They are kept as OpenSSL's plain SHA-2 context structs, so a
// MAC starts from a struct copy: the EVP interface would instead take a
// reference on the digest and dispatch through its provider at every copy,
// which measured about a third slower for a token-sized input.
struct HmacKey::State {
  SHA256_CTX inner256, outer256;
  SHA512_CTX inner384, outer384;
  SHA512_CTX inner512, outer512;
  // HS256 inner states that have absorbed the whole blocks of a fixed start of
  // the data as well. The start's bytes past its last whole block are left to
  // the data itself, which holds them too: a state with a part block buffered
  // costs SHA256_Update the copy that fills it on every MAC. callgrind, with
  // TOKEN_KEY_ID=fingerprint: GET /private 18,166 instructions with the whole
  // start absorbed and 18,090 with its whole blocks, POST /login 24,825 and
  // 24,726, POST /token 33,410 and 33,298.
  struct Prefixed {
    std::array<char, kMaxPrefixSize> text;
    std::size_t size;
    std::size_t absorbed;  // the whole blocks of text that inner has absorbed
    SHA256_CTX inner;
    std::string_view view() const { return {text.data(), size}; }
    std::string_view absorbedView() const { return {text.data(), absorbed}; }
  };
  std::array<Prefixed, kMaxPrefixes> prefixed;
  std::size_t prefixedCount = 0;
};

namespace {

// Fills `key` (one hash block) from the raw key bytes: a key longer than the
// block is replaced by its hash (RFC 2104), a shorter one padded with zeros.
void blockKey(Algorithm alg, std::string_view keyBytes, unsigned char* key, std::size_t block) {
  std::memset(key, 0, block);
  const auto* bytes = reinterpret_cast<const unsigned char*>(keyBytes.data());
  if (keyBytes.size() <= block) {
    if (!keyBytes.empty()) std::memcpy(key, bytes, keyBytes.size());
  } else if (alg == Algorithm::HS256) {
    SHA256(bytes, keyBytes.size(), key);
  } else if (alg == Algorithm::HS384) {
    SHA384(bytes, keyBytes.size(), key);
  } else {
    SHA512(bytes, keyBytes.size(), key);
  }
}

template <class Ctx, class Init, class Update>
void prepare(Algorithm alg, std::string_view keyBytes, std::size_t block, Ctx& inner, Ctx& outer,
             Init init, Update update) {
  unsigned char key[kMaxBlock], ipad[kMaxBlock], opad[kMaxBlock];
  Cleansed wipeKey{key, sizeof key};
  Cleansed wipeIpad{ipad, sizeof ipad};
  Cleansed wipeOpad{opad, sizeof opad};
  blockKey(alg, keyBytes, key, block);
  for (std::size_t j = 0; j < block; ++j) {
    ipad[j] = static_cast<unsigned char>(key[j] ^ 0x36);
    opad[j] = static_cast<unsigned char>(key[j] ^ 0x5c);
  }
  init(&inner);
  update(&inner, ipad, block);
  init(&outer);
  update(&outer, opad, block);
}

template <class Ctx, class Update, class Final>
void mac(const Ctx& inner, const Ctx& outer, std::string_view data, std::size_t size, Mac& out,
         Update update, Final final) {
  unsigned char innerHash[64];
  Ctx work = inner;
  update(&work, data.data(), data.size());
  final(innerHash, &work);
  work = outer;
  update(&work, innerHash, size);
  final(out.bytes.data(), &work);
  OPENSSL_cleanse(&work, sizeof work);
  out.size = size;
}

}  // namespace

// A token signed with TOKEN_KEY_ID=fingerprint starts with a 70-byte header
// segment and its dot, which with the 64-byte inner pad spill into one more
// SHA-256 block than the plain 36-byte one. Starting from the state after them
// saves a block's compression wherever that block would be one more: callgrind
// counts, with the key id on, GET /private at 19,708 instructions with the
// prepared start and 21,156 without, POST /login 26,378 against 29,778 and
// POST /token 34,966 against 39,050 (the key id off: 18,523, 28,031, 37,600).
HmacKey::HmacKey(std::string_view keyBytes, std::initializer_list<std::string_view> prefixes)
    : state_(std::make_unique<State>()) {
  State& s = *state_;
  prepare(Algorithm::HS256, keyBytes, 64, s.inner256, s.outer256, SHA256_Init, SHA256_Update);
  prepare(Algorithm::HS384, keyBytes, 128, s.inner384, s.outer384, SHA384_Init, SHA384_Update);
  prepare(Algorithm::HS512, keyBytes, 128, s.inner512, s.outer512, SHA512_Init, SHA512_Update);
  for (const std::string_view prefix : prefixes) {
    if (prefix.size() < 64 || prefix.size() > kMaxPrefixSize || s.prefixedCount == kMaxPrefixes)
      continue;
    State::Prefixed& p = s.prefixed[s.prefixedCount++];
    std::memcpy(p.text.data(), prefix.data(), prefix.size());
    p.size = prefix.size();
    p.absorbed = prefix.size() / 64 * 64;
    p.inner = s.inner256;
    SHA256_Update(&p.inner, prefix.data(), p.absorbed);
  }
}

// HS256 from the state of the first prepared start whose absorbed blocks data
// begins with, or from the inner pad's. Kept out of line, so that a key
// without prepared starts signs as it would without this.
[[gnu::noinline]] void HmacKey::signPrepared(const State& s, std::string_view data, Mac& out) {
  const SHA256_CTX* inner = &s.inner256;
  for (std::size_t i = 0; i < s.prefixedCount; ++i) {
    if (data.starts_with(s.prefixed[i].absorbedView())) {
      inner = &s.prefixed[i].inner;
      data.remove_prefix(s.prefixed[i].absorbed);
      break;
    }
  }
  mac(*inner, s.outer256, data, 32, out, SHA256_Update, SHA256_Final);
}

bool HmacKey::prepared(std::string_view data) const {
  if (!state_) return false;
  for (std::size_t i = 0; i < state_->prefixedCount; ++i)
    if (data.starts_with(state_->prefixed[i].view())) return true;
  return false;
}

HmacKey::~HmacKey() {
  if (state_) OPENSSL_cleanse(state_.get(), sizeof(State));
}
HmacKey::HmacKey(HmacKey&&) noexcept = default;
HmacKey& HmacKey::operator=(HmacKey&&) noexcept = default;

bool HmacKey::sign(Algorithm alg, std::string_view data, Mac& out) const {
  if (!state_) return false;
  const State& s = *state_;
  switch (alg) {
    case Algorithm::HS256:
      if (s.prefixedCount != 0) [[unlikely]] {
        signPrepared(s, data, out);
        return true;
      }
      mac(s.inner256, s.outer256, data, 32, out, SHA256_Update, SHA256_Final);
      return true;
    case Algorithm::HS384:
      mac(s.inner384, s.outer384, data, 48, out, SHA384_Update, SHA384_Final);
      return true;
    case Algorithm::HS512:
      mac(s.inner512, s.outer512, data, 64, out, SHA512_Update, SHA512_Final);
      return true;
  }
  return false;
}

}  // namespace latchkey
