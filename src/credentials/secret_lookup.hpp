#pragma once
// Reading a secret by account, for the page (`secret_get`) and for USB sharing, which reads the
// bearer token of an address under "<addressId>.token".

#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace qel::credentials {

// The secret stored for the account, none, or an error text. Looks in the system keyring first
// and then in the encrypted credential file; once the keyring has been found unavailable, only
// in the file. Blocks the calling thread for the keyring call or the file access: call it from a
// task or a blocking job, never from the main thread.
std::expected<std::optional<std::string>, std::string> secret_lookup(std::string_view account);

}  // namespace qel::credentials
