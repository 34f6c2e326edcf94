#pragma once
// The bytes of "store.enc": version 0x01, a 12-byte nonce, the AES-256-GCM ciphertext of the
// credential map's compact JSON and the 16-byte tag. The map is keyed by `sha256_hex` of the
// account, so accounts never appear in the file.

#include <boost/json/object.hpp>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace qel::credentials {

using Bytes = std::vector<std::uint8_t>;

inline constexpr std::size_t master_key_size = 32;
inline constexpr std::uint8_t store_format_version = 0x01;
inline constexpr std::size_t nonce_size = 12;
inline constexpr std::size_t tag_size = 16;

// SHA-256 of the text's UTF-8 bytes as 64 lower-case hexadecimal digits.
std::string sha256_hex(std::string_view text);

// `count` bytes from the system's cryptographically secure generator.
std::expected<Bytes, std::string> random_bytes(std::size_t count);

// The map as compact JSON with its keys in ascending byte order; values are written as they are.
std::string serialize_credential_map(const boost::json::object& map);

// Seals the map under the key with a fresh nonce into the file's bytes.
std::expected<Bytes, std::string> seal_credential_map(std::span<const std::uint8_t> key,
                                                      const boost::json::object& map);

// Opens the file's bytes (already known to be non-empty) into the map, failing with the first
// of: too short, unsupported version, failed decryption, JSON error, root not an object.
std::expected<boost::json::object, std::string> open_credential_store(std::span<const std::uint8_t> key,
                                                                      std::span<const std::uint8_t> blob);

}  // namespace qel::credentials
