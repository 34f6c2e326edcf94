#include "credentials/credential_file.hpp"

#include <boost/json/string.hpp>
#include <cstdlib>
#include <mutex>

#include "credentials/credential_codec.hpp"
#include "credentials/file_io.hpp"
#include "credentials/text.hpp"
#include "platform/folders.hpp"

namespace qel::credentials {

namespace fs = std::filesystem;
namespace json = boost::json;

namespace {

// Serialises every read-modify-write of the two files within the process, so that two
// concurrent stores never lose an entry.
std::mutex credential_file_lock;

fs::path master_key_path(const fs::path& dir) { return dir / "master.key"; }
fs::path store_path(const fs::path& dir) { return dir / "store.enc"; }

// Whether the folder is there; an error other than "not found" counts as there, so that the
// next step reports the real cause instead of the store pretending to be empty.
bool folder_exists(const fs::path& dir) {
  auto p = presence(dir);
  return !p || *p == Presence::present;
}

std::expected<Bytes, std::string> load_master_key(const fs::path& dir) {
  fs::path path = master_key_path(dir);
  auto there = presence(path);
  // Only a key known to be absent is ever made: an existing key must never be replaced while a
  // store sealed under it exists.
  if (!there) return std::unexpected("read master key: " + there.error());
  if (*there == Presence::absent) {
    auto key = random_bytes(master_key_size);
    if (!key) return std::unexpected("read master key: " + key.error());
    auto created = create_file_synced(path, *key);
    if (!created) return std::unexpected(created.error());
    if (*created) return key;
    // Another copy of the program created it a moment ago: use theirs.
  }
  auto bytes = read_whole_file(path);
  if (!bytes) return std::unexpected("read master key: " + bytes.error());
  if (bytes->size() != master_key_size) return std::unexpected(std::string("master key file has unexpected length"));
  return bytes;
}

std::expected<json::object, std::string> read_credential_store(const fs::path& dir, const Bytes& key) {
  fs::path path = store_path(dir);
  auto there = presence(path);
  if (there && *there == Presence::absent) return json::object{};
  auto bytes = read_whole_file(path);
  if (!bytes) return std::unexpected("read credential store: " + bytes.error());
  if (bytes->empty()) return json::object{};
  return open_credential_store(key, *bytes);
}

std::expected<void, std::string> write_credential_store(const fs::path& dir, const Bytes& key,
                                                        const json::object& map) {
  auto sealed = seal_credential_map(key, map);
  if (!sealed) return std::unexpected(sealed.error());
  return replace_file_synced(store_path(dir), *sealed);
}

}  // namespace

std::expected<fs::path, std::string> credentials_dir() {
  if (const char* v = std::getenv("QEL_CREDENTIALS_DIR"); v && v[0] != '\0' && is_valid_utf8(v)) return fs::path(v);
  auto config = platform::config_home();
  if (!config) return std::unexpected(std::string("no user config directory"));
  return *config / "qel" / "credentials";
}

std::expected<std::optional<std::string>, std::string> file_secret_get(std::string_view account) {
  std::lock_guard lock(credential_file_lock);
  auto dir = credentials_dir();
  if (!dir) return std::unexpected(dir.error());
  if (!folder_exists(*dir)) return std::nullopt;
  auto key = load_master_key(*dir);
  if (!key) return std::unexpected(key.error());
  auto map = read_credential_store(*dir, *key);
  if (!map) return std::unexpected(map.error());
  auto it = map->find(sha256_hex(account));
  if (it == map->end() || !it->value().is_string()) return std::nullopt;
  const json::string& secret = it->value().get_string();
  return std::string(secret.data(), secret.size());
}

std::expected<void, std::string> file_secret_store(std::string_view account, std::string_view secret) {
  std::lock_guard lock(credential_file_lock);
  auto dir = credentials_dir();
  if (!dir) return std::unexpected(dir.error());
  if (auto made = create_private_dirs(*dir); !made) return std::unexpected("create credentials dir: " + made.error());
  auto key = load_master_key(*dir);
  if (!key) return std::unexpected(key.error());
  auto map = read_credential_store(*dir, *key);
  if (!map) return std::unexpected(map.error());
  (*map)[sha256_hex(account)] = json::string(secret);
  return write_credential_store(*dir, *key, *map);
}

std::expected<void, std::string> file_secret_remove(std::string_view account) {
  std::lock_guard lock(credential_file_lock);
  auto dir = credentials_dir();
  if (!dir) return std::unexpected(dir.error());
  if (!folder_exists(*dir)) return {};
  auto key = load_master_key(*dir);
  if (!key) return std::unexpected(key.error());
  auto map = read_credential_store(*dir, *key);
  if (!map) return std::unexpected(map.error());
  if (map->erase(sha256_hex(account)) == 0) return {};
  if (map->empty()) {
    // Best effort: a failure leaves the old file, whose one entry a later read still finds.
    (void)remove_file(store_path(*dir));
    return {};
  }
  return write_credential_store(*dir, *key, *map);
}

}  // namespace qel::credentials
