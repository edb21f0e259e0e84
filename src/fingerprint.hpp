// A signing key's public name, to tell whether instances share a key.
#pragma once

#include <string>
#include <string_view>

namespace latchkey {

// The first 16 hex digits of SHA-256 over a fixed label and the key's raw
// bytes. Equal keys give equal fingerprints; the fingerprint gives away no
// part of the key. Empty only when the hash library fails.
std::string keyFingerprint(std::string_view key);

}  // namespace latchkey
