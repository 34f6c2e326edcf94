#pragma once
// Verification of minisign signatures (Ed25519), the format update packages are signed in.

#include <array>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

namespace qel::shell {

struct MinisignPublicKey {
  std::array<std::uint8_t, 8> key_id;
  std::array<std::uint8_t, 32> key;
};

// Decodes standard Base64 (with padding); nothing for any other text.
std::expected<std::string, std::string> base64_decode(std::string_view text);

// Reads a public key file ("untrusted comment: ..." then the key line), or just the key line.
std::expected<MinisignPublicKey, std::string> parse_minisign_public_key(std::string_view file);

// Checks `data` against a signature file: the key id, the signature (over the data, or over
// its BLAKE2b-512 hash for prehashed signatures) and the global signature over the trusted
// comment. Succeeds only when all hold.
std::expected<void, std::string> verify_minisign(const MinisignPublicKey& key, std::string_view signature_file,
                                                 std::string_view data);

}  // namespace qel::shell
