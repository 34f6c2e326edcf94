#pragma once
// The encrypted credential file: the fallback store used when the system keyring cannot be
// reached. One folder holds "master.key" (32 random bytes) and "store.enc" (the sealed map).
// Every operation holds one process-wide lock from its first step to its last and reads the key
// and the whole store again; nothing is cached between operations.

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace qel::credentials {

// The credential folder: $QEL_CREDENTIALS_DIR when it is set, valid UTF-8 and not empty (used
// unchanged), else the user's config folder joined with "qel/credentials"; "no user config
// directory" when there is none. Only computes the path.
std::expected<std::filesystem::path, std::string> credentials_dir();

// The secret stored for the account, or none. Creates nothing when the folder does not exist.
std::expected<std::optional<std::string>, std::string> file_secret_get(std::string_view account);

// Stores the secret for the account, creating the folder and key on first use.
std::expected<void, std::string> file_secret_store(std::string_view account, std::string_view secret);

// Removes the account's secret; deletes "store.enc" when no entry is left.
std::expected<void, std::string> file_secret_remove(std::string_view account);

}  // namespace qel::credentials
