/*
 * Turns the credential map into one sealed block of bytes and back. Sealing writes the map as
 * sorted JSON, encrypts it under a fresh nonce and appends the tag; opening checks length and
 * version, splits the block at the same offsets and parses the JSON only once the tag has been
 * verified. Nothing is kept between calls but OpenSSL's per-thread error queue, which the failure
 * paths clear so that an old error does not turn up in a later message.
 */
#include "credentials/credential_codec.hpp"

#include <boost/json/parser.hpp>
#include <boost/json/serialize.hpp>
#include <algorithm>
#include <climits>
#include <memory>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

namespace qel::credentials {

namespace json = boost::json;

namespace {

using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)>;

// The newest queued OpenSSL error as text (clearing the queue), or a generic text.
std::string openssl_error_text() {
  unsigned long code = ERR_get_error();
  ERR_clear_error();
  if (code == 0) return "OpenSSL call failed";
  char buffer[256];
  ERR_error_string_n(code, buffer, sizeof buffer);
  return buffer;
}

// EVP update calls take an int length; larger inputs go through in pieces.
constexpr std::size_t update_step = std::size_t{1} << 30;

// AES-GCM is defined for at most 2^36 - 32 bytes of plaintext under one nonce.
constexpr std::uint64_t gcm_plaintext_limit = (std::uint64_t{1} << 36) - 32;

// Line and column (both from 1) of a byte offset, for the JSON reader's error text.
std::string position_text(std::string_view text, std::size_t offset) {
  std::size_t line = 1, column = 1;
  for (std::size_t i = 0; i < offset && i < text.size(); ++i) {
    if (text[i] == '\n') {
      ++line;
      column = 1;
    } else {
      ++column;
    }
  }
  return " at line " + std::to_string(line) + " column " + std::to_string(column);
}

}  // namespace

std::string sha256_hex(std::string_view text) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  if (EVP_Digest(text.data(), text.size(), digest, &length, EVP_sha256(), nullptr) != 1 || length != 32) {
    // SHA-256 from the default provider cannot fail on valid input; without it nothing here works.
    std::abort();
  }
  static constexpr char digits[] = "0123456789abcdef";
  std::string out;
  out.reserve(64);
  for (unsigned int i = 0; i < length; ++i) {
    // The high half of the byte comes first: 0xAF gives 10 and 15, so "af".
    out += digits[digest[i] >> 4];
    out += digits[digest[i] & 0x0F];
  }
  return out;
}

// The count must fit an int, which is what RAND_bytes takes.
std::expected<Bytes, std::string> random_bytes(std::size_t count) {
  Bytes out(count);
  if (RAND_bytes(out.data(), static_cast<int>(count)) != 1) return std::unexpected(openssl_error_text());
  return out;
}

// Sorts pointers to the entries, so the map stays untouched and no value is copied. Only the top
// level is sorted; objects inside a value keep their own order.
std::string serialize_credential_map(const json::object& map) {
  std::vector<const json::key_value_pair*> entries;
  entries.reserve(map.size());
  for (const auto& entry : map) entries.push_back(&entry);
  // std::string_view compares like memcmp: ascending byte order.
  std::sort(entries.begin(), entries.end(),
            [](const auto* a, const auto* b) { return std::string_view(a->key()) < std::string_view(b->key()); });
  std::string out = "{";
  for (const auto* entry : entries) {
    // Anything beyond the opening brace means an entry has been written, so an empty map gives
    // "{}" without a comma.
    if (out.size() > 1) out += ',';
    out += json::serialize(json::string_view(entry->key()));
    out += ':';
    out += json::serialize(entry->value());
  }
  out += '}';
  return out;
}

std::expected<Bytes, std::string> seal_credential_map(std::span<const std::uint8_t> key, const json::object& map) {
  std::string plaintext = serialize_credential_map(map);
  if (plaintext.size() > gcm_plaintext_limit) {
    return std::unexpected(std::string("encrypt: plaintext exceeds the AES-GCM limit of 2^36 bytes"));
  }
  auto nonce = random_bytes(nonce_size);
  if (!nonce) return std::unexpected("encrypt: " + nonce.error());

  Bytes out;
  out.reserve(1 + nonce_size + plaintext.size() + tag_size);
  out.push_back(store_format_version);
  out.insert(out.end(), nonce->begin(), nonce->end());
  // The ciphertext starts at offset 13, after the version byte and the nonce. An empty map, "{}",
  // makes 13 + 2 + 16 = 31 bytes.
  std::size_t body = out.size();
  out.resize(body + plaintext.size() + tag_size);

  CipherCtx ctx(EVP_CIPHER_CTX_new(), &EVP_CIPHER_CTX_free);
  auto fail = [] { return std::unexpected("encrypt: " + openssl_error_text()); };
  // The cipher reads 32 key bytes through the bare pointer and the span's length is not checked
  // here, so the caller must pass a full key.
  if (!ctx || EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, key.data(), nonce->data()) != 1) return fail();
  std::size_t written = 0;
  for (std::size_t at = 0; at < plaintext.size(); at += update_step) {
    int step = static_cast<int>(std::min(update_step, plaintext.size() - at));
    int n = 0;
    if (EVP_EncryptUpdate(ctx.get(), out.data() + body + written, &n,
                          reinterpret_cast<const unsigned char*>(plaintext.data()) + at, step) != 1)
      return fail();
    written += static_cast<std::size_t>(n);
  }
  int n = 0;
  if (EVP_EncryptFinal_ex(ctx.get(), out.data() + body + written, &n) != 1) return fail();
  written += static_cast<std::size_t>(n);
  // The tag exists only after the final call. GCM adds no padding, so it lands right behind as
  // many ciphertext bytes as there was plaintext.
  if (EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, tag_size, out.data() + body + written) != 1) return fail();
  out.resize(body + written + tag_size);
  return out;
}

std::expected<json::object, std::string> open_credential_store(std::span<const std::uint8_t> key,
                                                               std::span<const std::uint8_t> blob) {
  // The shortest block let through has 1 + 12 + 16 = 29 bytes; below that the subtractions that
  // split it could wrap around.
  if (blob.size() <= 1 + nonce_size + tag_size - 1) {
    return std::unexpected(std::string("credential store blob too short"));
  }
  if (blob[0] != store_format_version) {
    return std::unexpected("unsupported credential store version " + std::to_string(blob[0]));
  }
  auto nonce = blob.subspan(1, nonce_size);
  auto sealed = blob.subspan(1 + nonce_size);
  auto ciphertext = sealed.first(sealed.size() - tag_size);
  auto tag = sealed.last(tag_size);

  const std::string decrypt_failed = "failed to decrypt credential store (wrong key or corrupt file)";
  std::string plaintext(ciphertext.size(), '\0');
  CipherCtx ctx(EVP_CIPHER_CTX_new(), &EVP_CIPHER_CTX_free);
  if (!ctx || EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, key.data(), nonce.data()) != 1) {
    ERR_clear_error();
    return std::unexpected(decrypt_failed);
  }
  std::size_t written = 0;
  // What this loop writes is not yet verified and must not be used before the final call below
  // succeeds.
  for (std::size_t at = 0; at < ciphertext.size(); at += update_step) {
    int step = static_cast<int>(std::min(update_step, ciphertext.size() - at));
    int n = 0;
    if (EVP_DecryptUpdate(ctx.get(), reinterpret_cast<unsigned char*>(plaintext.data()) + written, &n,
                          ciphertext.data() + at, step) != 1) {
      ERR_clear_error();
      return std::unexpected(decrypt_failed);
    }
    written += static_cast<std::size_t>(n);
  }
  int n = 0;
  // The expected tag has to be set before the final call, which compares it. A wrong key and
  // altered bytes both show up as a mismatch here, hence the one shared message.
  if (EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, tag_size, const_cast<std::uint8_t*>(tag.data())) != 1 ||
      EVP_DecryptFinal_ex(ctx.get(), reinterpret_cast<unsigned char*>(plaintext.data()) + written, &n) != 1) {
    ERR_clear_error();
    return std::unexpected(decrypt_failed);
  }
  plaintext.resize(written + static_cast<std::size_t>(n));

  json::parser parser;
  boost::system::error_code ec;
  // This form of write expects one complete JSON document, so truncated text or trailing
  // characters are errors too.
  std::size_t consumed = parser.write(plaintext.data(), plaintext.size(), ec);
  if (ec) return std::unexpected("parse credential store: " + ec.message() + position_text(plaintext, consumed));
  json::value root = parser.release();
  if (!root.is_object()) return std::unexpected(std::string("credential store root must be an object"));
  // The object is a reference into the local root, so without the move it would be copied.
  return std::move(root.as_object());
}

}  // namespace qel::credentials
