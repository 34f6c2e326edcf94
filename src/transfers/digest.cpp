/*
 * Hashes a file block by block, so memory use does not grow with its size, and returns the SHA-256
 * as 64 lowercase hex digits, or the error text if opening or reading fails.
 */
#include "transfers/digest.hpp"

#include <fcntl.h>
#include <openssl/evp.h>

#include <memory>
#include <vector>

#include "runtime/fault.hpp"
#include "transfers/file_handle.hpp"
#include "transfers/limits.hpp"

namespace qel::transfers {

std::expected<std::string, std::string> file_sha256_hex(const std::string& path) {
  auto file = open_file(path.c_str(), O_RDONLY);
  if (!file) return std::unexpected(file.error());
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) != 1) runtime::internal_fault("SHA-256 unavailable");
  std::vector<unsigned char> block(digest_block);
  while (true) {
    auto n = read_some(file->get(), block);
    if (!n) return std::unexpected(n.error());
    if (*n == 0) break;
    // A read may fill only part of the block, so just the first `*n` bytes count; the rest is left
    // from earlier reads.
    EVP_DigestUpdate(ctx.get(), block.data(), *n);
  }
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_DigestFinal_ex(ctx.get(), digest, &length);
  static constexpr char hex[] = "0123456789abcdef";
  std::string out;
  out.reserve(length * 2);
  for (unsigned i = 0; i < length; ++i) {
    // High half first: the byte 0x3f becomes "3f".
    out += hex[digest[i] >> 4];
    out += hex[digest[i] & 0xf];
  }
  return out;
}

}  // namespace qel::transfers
