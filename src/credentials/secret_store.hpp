#pragma once
// The credential store: secrets by account, in the system keyring first and in the encrypted
// credential file once the keyring turns out to be unavailable (for the rest of the process).

#include <boost/json/object.hpp>
#include <expected>
#include <string>
#include <string_view>

#include "credentials/secret_lookup.hpp"

namespace qel::credentials {

// Accounts are 1 to 256 bytes of UTF-8.
inline constexpr std::size_t max_account_bytes = 256;

// Stores the secret; answers where it went: "keyring" or "file".
std::expected<std::string, std::string> secret_set(std::string_view account, std::string_view secret);

// Removes the account's secret from the keyring and the file.
std::expected<void, std::string> secret_delete(std::string_view account);

// `SecretStorageInfo`: {"backend": "keyring" | "file", "path": folder text | null}.
boost::json::object secret_storage_info();

namespace test_support {
// Puts the process-wide flags back to their start values, so that one test process can go
// through several scenarios.
void reset_process_state();
}  // namespace test_support

}  // namespace qel::credentials
