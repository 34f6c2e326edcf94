#pragma once
// The front end's files, compiled into the program as Brotli streams, served by path.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace qel::lib {

struct EmbeddedAsset {
  std::string_view path;          // begins with "/"
  std::string_view content_type;  // follows the file's extension
  std::string_view compressed;    // one Brotli stream
  std::size_t size;               // decompressed size
};

struct AssetTable {
  std::span<const EmbeddedAsset> assets;
  // "'sha256-<Base64 of the SHA-256 of the decompressed script>'" for every script file.
  std::span<const std::string_view> script_hashes;

  const EmbeddedAsset* find(std::string_view path) const;
};

struct ServedAsset {
  std::string content_type;
  std::string body;
};

// The table built from ui/dist.
const AssetTable& embedded_assets();

// Looks a request path up (exact match) and decompresses it; nothing for an unknown path.
std::optional<ServedAsset> serve_asset(const AssetTable& table, std::string_view path);

// Decompresses one Brotli stream of known size; nothing if the stream is damaged.
std::optional<std::string> brotli_decompress(std::string_view compressed, std::size_t size);

}  // namespace qel::lib
