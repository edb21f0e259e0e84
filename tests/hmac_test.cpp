/*
 * Checks that HmacKey yields correct MACs for HS256, HS384 and HS512, against published vectors
 * and against OpenSSL's one-shot HMAC. The tests build a key from raw bytes, sign through a small
 * helper that also checks the MAC's length, and compare the raw bytes or their hex form. One key
 * object serves all three algorithms, so the tests also reuse it, mix it with another key, move it
 * and share it between threads, to show that signing leaves nothing behind that alters a later
 * MAC.
 */
#include "hmac.hpp"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <string>
#include <thread>
#include <vector>

namespace latchkey {
namespace {

std::string hex(std::string_view bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  // Reading the bytes as unsigned keeps the table index in 0 to 15: 0xb0 gives 'b' then '0', while
  // a negative char shifted right would index before the table.
  for (const unsigned char c : bytes) {
    out.push_back(kDigits[c >> 4]);
    out.push_back(kDigits[c & 15]);
  }
  return out;
}

// Both checks are non-fatal, so a failed signing is reported and the caller still gets a string to
// compare. The bytes are copied out because the view refers to the local Mac, which ends with this
// call.
std::string sign(const HmacKey& key, Algorithm alg, std::string_view data) {
  Mac mac;
  EXPECT_TRUE(key.sign(alg, data, mac));
  EXPECT_EQ(mac.size, macSize(alg));
  return std::string(mac.view());
}

// HMAC computed by OpenSSL's one-shot function, independent of the prepared state.
std::string reference(Algorithm alg, std::string_view key, std::string_view data) {
  const EVP_MD* md = alg == Algorithm::HS256   ? EVP_sha256()
                     : alg == Algorithm::HS384 ? EVP_sha384()
                                               : EVP_sha512();
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  // HMAC() writes the digest length to len, so only that part of the buffer, which is sized for
  // the longest digest, is returned.
  HMAC(md, key.data(), static_cast<int>(key.size()),
       reinterpret_cast<const unsigned char*>(data.data()), data.size(), out, &len);
  return std::string(reinterpret_cast<const char*>(out), len);
}

// The expected values in the vector test and the threaded test are listed in this same order and
// looked up by the same index; reorder them together.
constexpr Algorithm kAll[] = {Algorithm::HS256, Algorithm::HS384, Algorithm::HS512};

TEST(Hmac, Rfc4231TestCases) {
  std::string key4;
  // Bytes 0x01 to 0x19, 25 in all.
  for (char c = 1; c <= 25; ++c) key4.push_back(c);
  // 131 bytes exceed even the 128-byte block of SHA-384 and SHA-512, so the key is hashed first
  // under all three algorithms.
  const std::string longKey(131, '\xaa');
  const struct {
    int number;
    std::string key, data;
    std::string_view sha256, sha384, sha512;
  } cases[] = {
      {1, std::string(20, '\x0b'), "Hi There",
       "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7",
       "afd03944d84895626b0825f4ab46907f15f9dadbe4101ec682aa034c7cebc59cfaea9ea9076ede7f4af152e8b2f"
       "a9cb6",
       "87aa7cdea5ef619d4ff0b4241a1d6cb02379f4e2ce4ec2787ad0b30545e17cdedaa833b7d6b8a702038b274eaea"
       "3f4e4be9d914eeb61f1702e696c203a126854"},
      {2, "Jefe", "what do ya want for nothing?",
       "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843",
       "af45d2e376484031617f78d2b58a6b1b9c7ef464f5a01b47e42ec3736322445e8e2240ca5e69e2c78b3239ecfab"
       "21649",
       "164b7a7bfcf819e2e395fbe73b56e0a387bd64222e831fd610270cd7ea2505549758bf75c05a994a6d034f65f8f"
       "0e6fdcaeab1a34d4a6b4b636e070a38bce737"},
      {3, std::string(20, '\xaa'), std::string(50, '\xdd'),
       "773ea91e36800e46854db8ebd09181a72959098b3ef8c122d9635514ced565fe",
       "88062608d3e6ad8a0aa2ace014c8a86f0aa635d947ac9febe83ef4e55966144b2a5ab39dc13814b94e3ab6e101a"
       "34f27",
       "fa73b0089d56a284efb0f0756c890be9b1b5dbdd8ee81a3655f83e33b2279d39bf3e848279a722c806b485a47e6"
       "7c807b946a337bee8942674278859e13292fb"},
      {4, key4, std::string(50, '\xcd'),
       "82558a389a443c0ea4cc819899f2083a85f0faa3e578f8077a2e3ff46729665b",
       "3e8a69b7783c25851933ab6290af6ca77a9981480850009cc5577c6e1f573b4e6801dd23c4a7d679ccf8a386c67"
       "4cffb",
       "b0ba465637458c6990e5a8c5f61d4af7e576d97ff94b872de76f8050361ee3dba91ca5c11aa25eb4d679275cc57"
       "88063a5f19741120c4f2de2adebeb10a298dd"},
      // Test case 5 gives only the first 128 bits of each MAC.
      {5, std::string(20, '\x0c'), "Test With Truncation", "a3b6167473100ee06e0c796c2955552b",
       "3abf34c3503b2a23a46efc619baef897", "415fad6271580a531d4179bc891d87a6"},
      {6, longKey, "Test Using Larger Than Block-Size Key - Hash Key First",
       "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54",
       "4ece084485813e9088d2c63a041bc5b44f9ef1012a2b588f3cd11f05033ac4c60c2ef6ab4030fe8296248df163f"
       "44952",
       "80b24263c7c1a3ebb71493c1dd7be8b49b46d1f41b4aeec1121b013783f8f3526b56d037e05f2598bd0fd2215d6"
       "a1e5295e64f73f63f0aec8b915a985d786598"},
      {7, longKey,
       "This is a test using a larger than block-size key and a larger than block-size data. The "
       "key needs to be hashed before being used by the HMAC algorithm.",
       "9b09ffa71b942fcb27635fbcd5b0e944bfdc63644f0713938a7f51535c3a35e2",
       "6617178e941f020d351e2f254e8fd32c602420feb0b8fb9adccebb82461e99c5a678cc31e799176d3860e6110c4"
       "6523e",
       "e37b6a775dc87dbaa4dfa9f96e5e3ffddebd71f8867289865df5a32d20cdc944b6022cac3c4982b10d5eeb55c3e"
       "4de15134676fb6de0446065c97440fa8c6a58"},
  };
  for (const auto& c : cases) {
    const HmacKey key(c.key);
    ASSERT_TRUE(key.ok());
    const std::string_view expected[] = {c.sha256, c.sha384, c.sha512};
    for (std::size_t i = 0; i < 3; ++i) {
      const std::string got = hex(sign(key, kAll[i], c.data));
      // Cutting the MAC to the expected length lets case 5 compare just 32 hex digits (128 bits).
      // For the other cases the cut removes nothing, and sign() has already checked the full size.
      EXPECT_EQ(got.substr(0, expected[i].size()), expected[i])
          << "test case " << c.number << ", " << algorithmName(kAll[i]);
    }
  }
}

TEST(Hmac, KeyLengthsAroundTheBlockSizes) {
  // SHA-256 blocks are 64 bytes, SHA-384/512 blocks 128: keys just below, at
  // and above them take the padded and the hashed paths.
  const std::string data = "header.claims";
  for (const std::size_t n : {0, 1, 63, 64, 65, 127, 128, 129, 300}) {
    std::string keyBytes;
    // The step of 7 is coprime to 256, so byte values repeat only after 256 positions: 3, 10, 17
    // and so on, with i = 37 wrapping from 262 to 6. A key byte lost or out of place therefore
    // shows in the MAC.
    for (std::size_t i = 0; i < n; ++i) keyBytes.push_back(static_cast<char>(i * 7 + 3));
    const HmacKey key(keyBytes);
    for (const Algorithm alg : kAll) {
      EXPECT_EQ(sign(key, alg, data), reference(alg, keyBytes, data))
          << n << "-byte key, " << algorithmName(alg);
    }
  }
}

// A prepared start changes no MAC: data that begins with it, is it, stops
// short of it or differs from it in its last byte, and starts too short to
// keep or too many, all give the MAC the one-shot function gives.
TEST(Hmac, PreparedStartsGiveTheSameMacs) {
  const std::string keyBytes = "prepared key";
  const std::string start(71, 'h');  // a header segment and its dot: past one block
  // Exactly one SHA-256 block, the boundary case for a start long enough to keep.
  const std::string other = std::string(64, 'o');
  const std::string shortStart = "eyJ.";  // under a block: not kept
  // Order matters here: the short start takes up no place, the next two are kept, and the last
  // finds none left.
  HmacKey key(keyBytes, {shortStart, start, other, std::string(100, 'x')});
  std::string differsAtTheEnd = start + "claims.";
  // Changes byte 70, beyond the first 64-byte block, so comparing that block alone would wrongly
  // take this data for a match.
  differsAtTheEnd[start.size() - 1] = 'i';
  const std::string datas[] = {start + "claims",
                               start,
                               start.substr(0, 70),
                               differsAtTheEnd,
                               other + "claims",
                               shortStart + "claims",
                               std::string(100, 'x') + "claims",
                               "",
                               start + std::string(300, 'c')};
  for (const std::string& data : datas) {
    for (const Algorithm alg : kAll) {
      EXPECT_EQ(sign(key, alg, data), reference(alg, keyBytes, data))
          << data.size() << " bytes, " << algorithmName(alg);
    }
  }
  // The MACs come out equal with or without a prepared start, so only prepared() can tell which
  // starts were kept and which data matches them.
  EXPECT_TRUE(key.prepared(start + "claims"));
  EXPECT_TRUE(key.prepared(other));
  EXPECT_FALSE(key.prepared(differsAtTheEnd));
  EXPECT_FALSE(key.prepared(start.substr(0, 70)));
  EXPECT_FALSE(key.prepared(shortStart + "claims"));
  EXPECT_FALSE(key.prepared(std::string(100, 'x') + "claims"));  // the third: one too many
  // A moved key keeps its starts.
  const HmacKey moved(std::move(key));
  // This data begins with a kept start, so the MAC is checked for a key that has taken over
  // prepared state. The old key is not used again.
  EXPECT_EQ(sign(moved, Algorithm::HS256, start + "claims"),
            reference(Algorithm::HS256, keyBytes, start + "claims"));
}

TEST(Hmac, RepeatedAndInterleavedUseGivesTheSameMac) {
  const HmacKey a("key a");
  const HmacKey b(std::string(200, 'b'));
  // Kept to compare with a second signing, after another key and a longer digest have been used in
  // between.
  const std::string first = sign(a, Algorithm::HS256, "data");
  EXPECT_EQ(sign(b, Algorithm::HS512, "data"),
            reference(Algorithm::HS512, std::string(200, 'b'), "data"));
  EXPECT_EQ(sign(a, Algorithm::HS256, "data"), first);
  EXPECT_EQ(sign(a, Algorithm::HS256, ""), reference(Algorithm::HS256, "key a", ""));
}

TEST(Hmac, ConcurrentSigningFromManyThreads) {
  const HmacKey key("shared key");
  // Computed before any thread starts, so the threads only read these strings.
  const std::string expected[] = {reference(Algorithm::HS256, "shared key", "payload"),
                                  reference(Algorithm::HS384, "shared key", "payload"),
                                  reference(Algorithm::HS512, "shared key", "payload")};
  std::vector<std::thread> threads;
  // One counter per thread: no two threads write the same element, so no lock is needed.
  std::vector<int> mismatches(8, 0);
  for (int t = 0; t < 8; ++t) {
    // t is captured by value because the loop goes on changing it; the rest is captured by
    // reference and outlives the threads, which are joined below.
    threads.emplace_back([&, t] {
      for (int i = 0; i < 500; ++i) {
        // Shifts the algorithm by thread: at i = 0, thread 0 takes HS256, thread 1 HS384 and
        // thread 2 HS512, so different algorithms can run on the shared key at once.
        const std::size_t a = static_cast<std::size_t>(i + t) % 3;
        Mac mac;
        if (!key.sign(kAll[a], "payload", mac) || mac.view() != expected[a]) ++mismatches[t];
      }
    });
  }
  // The counters may be read only after every thread has been joined.
  for (auto& th : threads) th.join();
  for (const int m : mismatches) EXPECT_EQ(m, 0);
}

}  // namespace
}  // namespace latchkey
