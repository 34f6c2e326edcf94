/*
 * Finds an embedded file by binary search and decompresses it afresh for each request, caching
 * nothing. An unknown path and a damaged stream give the same empty result.
 */
#include "lib/assets.hpp"

#include <brotli/decode.h>

#include <algorithm>

namespace qel::lib {

const EmbeddedAsset* AssetTable::find(std::string_view path) const {
  // The generator writes the table sorted by path.
  auto it = std::lower_bound(assets.begin(), assets.end(), path,
                             [](const EmbeddedAsset& a, std::string_view p) { return a.path < p; });
  // `lower_bound` stops at the first path not below the one asked for, which may be a different
  // one.
  return it != assets.end() && it->path == path ? &*it : nullptr;
}

std::optional<std::string> brotli_decompress(std::string_view compressed, std::size_t size) {
  std::string out(size, '\0');
  std::size_t out_size = size;
  auto rc = BrotliDecoderDecompress(compressed.size(), reinterpret_cast<const std::uint8_t*>(compressed.data()),
                                    &out_size, reinterpret_cast<std::uint8_t*>(out.data()));
  // Catches a stream that decodes to fewer bytes than recorded; a longer one fails for lack of
  // room.
  if (rc != BROTLI_DECODER_RESULT_SUCCESS || out_size != size) return std::nullopt;
  return out;
}

std::optional<ServedAsset> serve_asset(const AssetTable& table, std::string_view path) {
  const EmbeddedAsset* a = table.find(path);
  if (!a) return std::nullopt;
  auto body = brotli_decompress(a->compressed, a->size);
  if (!body) return std::nullopt;
  return ServedAsset{std::string(a->content_type), std::move(*body)};
}

}  // namespace qel::lib
