#pragma once
// The system keyring of a Linux desktop: the Secret Service on the session bus, through
// libsecret. Items carry the attributes service = "com.plomvark.qel" and account = the account.
// Each call is synchronous (libsecret runs its own main context on the calling thread, so no
// GLib main loop is needed) and takes no lock of ours.

#include <expected>
#include <string>
#include <string_view>

namespace qel::credentials {

inline constexpr std::string_view keyring_service = "com.plomvark.qel";

// How a keyring operation failed.
enum class KeyringFailureKind {
  no_entry,     // no item for the account: "No matching entry found in secure storage"
  unavailable,  // no session bus, or no Secret Service on it: "Couldn't access platform secure storage: ..."
  other,        // anything else, with its own text
};

struct KeyringFailure {
  KeyringFailureKind kind;
  std::string text;
};

template <class T>
using KeyringResult = std::expected<T, KeyringFailure>;

KeyringResult<std::string> keyring_read(std::string_view account);
KeyringResult<void> keyring_write(std::string_view account, std::string_view secret);
// Deletes every item of the account; no_entry when there was none.
KeyringResult<void> keyring_delete(std::string_view account);

}  // namespace qel::credentials
