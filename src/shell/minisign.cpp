/*
 * Checks that data was signed by the holder of a minisign key. A key file is cut into lines, its
 * Base64 line decoded and split into key id and Ed25519 key; a signature file goes through the
 * same line and Base64 helpers before two Ed25519 checks. The first covers the data or its
 * BLAKE2b-512 hash, the second covers the first signature together with the trusted comment.
 * Failures come back as error texts, and OpenSSL does the cryptography and the Base64 decoding.
 */
#include "shell/minisign.hpp"

#include <openssl/evp.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <vector>

namespace qel::shell {

namespace {

// The views point into `text`, which must outlive them. Blank lines are kept, so positions in the
// file stay countable, but a final newline adds no extra line: "a\r\nb\n" gives "a" and "b".
std::vector<std::string_view> lines_of(std::string_view text) {
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    auto end = text.find('\n');
    auto line = text.substr(0, end);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(line);
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  return lines;
}

// Both digest arguments to the init call are null because Ed25519 does its own hashing inside; the
// message is therefore handed over in one call. Only a result of 1 is a match: a mismatch gives 0
// and an error may give a negative number, and both end as false here.
bool ed25519_verify(const std::array<std::uint8_t, 32>& key, std::string_view signature, std::string_view message) {
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> pkey(
      EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, key.data(), key.size()), EVP_PKEY_free);
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  if (!pkey || !ctx || EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, pkey.get()) != 1) return false;
  return EVP_DigestVerify(ctx.get(), reinterpret_cast<const unsigned char*>(signature.data()), signature.size(),
                          reinterpret_cast<const unsigned char*>(message.data()), message.size()) == 1;
}

std::string blake2b512(std::string_view data) {
  std::string out(64, '\0');
  unsigned int size = 0;
  EVP_Digest(data.data(), data.size(), reinterpret_cast<unsigned char*>(out.data()), &size, EVP_blake2b512(), nullptr);
  return out;
}

}  // namespace

// Checks length and padding before decoding, since the decoder's own count doesn't tell padding
// from data. "QUI=" decodes to 3 bytes and loses 1, leaving "AB"; "QQ==" loses 2, leaving "A".
std::expected<std::string, std::string> base64_decode(std::string_view text) {
  if (text.empty() || text.size() % 4 != 0) return std::unexpected(std::string("invalid Base64"));
  auto first_pad = text.find('=');
  // The first '=' may stand only in the last two places. The size is at least 4 here, so the
  // subtraction can't wrap.
  if (first_pad != std::string_view::npos && first_pad < text.size() - 2)
    return std::unexpected(std::string("invalid Base64"));
  // Refuses a '=' followed by something else at the very end, as in "QQ=A".
  if (first_pad == text.size() - 2 && text.back() != '=') return std::unexpected(std::string("invalid Base64"));
  std::string out(text.size() / 4 * 3, '\0');
  int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()), reinterpret_cast<const unsigned char*>(text.data()),
                          static_cast<int>(text.size()));
  if (n < 0) return std::unexpected(std::string("invalid Base64"));
  // EVP_DecodeBlock counts the padding as zero bytes.
  std::size_t padding = text.ends_with("==") ? 2 : text.ends_with("=") ? 1 : 0;
  out.resize(static_cast<std::size_t>(n) - padding);
  return out;
}

// The first line that is neither blank nor an untrusted comment is taken as the key, and what
// follows it is ignored. A file without such a line leaves `key_line` empty, which the decoder
// refuses.
std::expected<MinisignPublicKey, std::string> parse_minisign_public_key(std::string_view file) {
  std::string_view key_line;
  for (auto line : lines_of(file)) {
    if (line.empty() || line.starts_with("untrusted comment:")) continue;
    key_line = line;
    break;
  }
  auto raw = base64_decode(key_line);
  // 42 bytes are 2 for the algorithm, 8 for the key id and 32 for the key, which is where the
  // offsets 2 and 10 below come from.
  if (!raw || raw->size() != 42 || raw->compare(0, 2, "Ed") != 0)
    return std::unexpected(std::string("not a minisign Ed25519 public key"));
  MinisignPublicKey key;
  std::copy_n(raw->begin() + 2, 8, key.key_id.begin());
  std::copy_n(raw->begin() + 10, 32, key.key.begin());
  return key;
}

// Works from the cheap checks to the costly ones: layout, decoded sizes, algorithm, key id, then
// the two signatures. Nothing here keeps or returns the trusted comment; a caller learns only
// whether it holds.
std::expected<void, std::string> verify_minisign(const MinisignPublicKey& key, std::string_view signature_file,
                                                 std::string_view data) {
  auto lines = lines_of(signature_file);
  constexpr std::string_view trusted_prefix = "trusted comment: ";
  // The lines count by position: untrusted comment, signature, trusted comment, global signature.
  // Lines after the fourth are ignored.
  if (lines.size() < 4 || !lines[0].starts_with("untrusted comment:") || !lines[2].starts_with(trusted_prefix))
    return std::unexpected(std::string("the signature is not a minisign signature"));
  auto sig = base64_decode(lines[1]);
  auto global = base64_decode(lines[3]);
  // 74 bytes are 2 for the algorithm, 8 for the key id and 64 for the signature; the global
  // signature is a bare 64.
  if (!sig || sig->size() != 74 || !global || global->size() != 64)
    return std::unexpected(std::string("the signature is not a minisign signature"));
  std::string_view algorithm = std::string_view(*sig).substr(0, 2);
  if (algorithm != "Ed" && algorithm != "ED")
    return std::unexpected(std::string("the signature uses an unknown algorithm"));
  if (std::memcmp(key.key_id.data(), sig->data() + 2, key.key_id.size()) != 0)
    return std::unexpected(std::string("the signature was made with another key"));
  std::string_view signature = std::string_view(*sig).substr(10, 64);
  std::string hashed;
  std::string_view message = data;
  // "ED" marks a signature over the hash, "Ed" one over the data itself. `hashed` is declared
  // outside this line because `message` only views it and must stay valid through the check below.
  if (algorithm == "ED") message = hashed = blake2b512(data);
  if (!ed25519_verify(key.key, signature, message)) return std::unexpected(std::string("the signature does not match"));
  // The trusted comment is signed too, together with the signature itself.
  std::string global_message(signature);
  // The signed text is the 64 raw signature bytes followed by the comment without its prefix and
  // without the line ending, which `lines_of` has already cut off.
  global_message += lines[2].substr(trusted_prefix.size());
  if (!ed25519_verify(key.key, *global, global_message))
    return std::unexpected(std::string("the signature's trusted comment does not match"));
  return {};
}

}  // namespace qel::shell
