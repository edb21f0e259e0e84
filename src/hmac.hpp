// HMAC (RFC 2104) with SHA-256, SHA-384 and SHA-512 under one prepared key.
#pragma once

#include <array>
#include <cstddef>
#include <initializer_list>
#include <memory>
#include <string_view>

namespace latchkey {

// The token signing algorithms this service knows: HMAC with a SHA-2 hash.
enum class Algorithm { HS256, HS384, HS512 };

// The JOSE name of an algorithm ("HS256", ...).
std::string_view algorithmName(Algorithm alg);

// The MAC length of an algorithm in bytes (32, 48 or 64).
std::size_t macSize(Algorithm alg);

// A MAC value; only the first `size` bytes are meaningful.
struct Mac {
  static constexpr std::size_t kMaxSize = 64;
  std::array<unsigned char, kMaxSize> bytes{};
  std::size_t size = 0;

  std::string_view view() const { return {reinterpret_cast<const char*>(bytes.data()), size}; }
};

// HMAC state prepared once from the raw key bytes, for each of the three
// hashes: the hash states after the key's inner and outer pad blocks. Signing
// copies a prepared state instead of deriving the pads again, so the key bytes
// are read only here. Const methods may run concurrently on many threads.
//
// A key may also prepare HS256 states for fixed starts of the data it signs
// (a token's header segment and its dot): the inner state once it has also
// absorbed the start's whole hash blocks, so that data beginning with them
// costs the hash blocks of the rest only. Only a start that fills at least one
// hash block past the inner pad is kept, since a shorter one saves no block;
// at most kMaxPrefixes of at most kMaxPrefixSize bytes each, any beyond are
// ignored.
class HmacKey {
 public:
  static constexpr std::size_t kMaxPrefixes = 2;
  static constexpr std::size_t kMaxPrefixSize = 128;

  explicit HmacKey(std::string_view keyBytes,
                   std::initializer_list<std::string_view> prefixes = {});
  ~HmacKey();
  HmacKey(const HmacKey&) = delete;
  HmacKey& operator=(const HmacKey&) = delete;
  // A moved-from key is not ok().
  HmacKey(HmacKey&&) noexcept;
  HmacKey& operator=(HmacKey&&) noexcept;

  // False when the hash library could not prepare the key; sign then fails.
  bool ok() const { return state_ != nullptr; }

  // Whether data begins with one of the starts this key has prepared.
  bool prepared(std::string_view data) const;

  // Computes the MAC of data into out, from a prepared start's state where data
  // begins with one. Returns false (out unspecified) when the hash library fails.
  [[nodiscard]] bool sign(Algorithm alg, std::string_view data, Mac& out) const;

 private:
  struct State;
  static void signPrepared(const State& s, std::string_view data, Mac& out);
  std::unique_ptr<State> state_;
};

}  // namespace latchkey
