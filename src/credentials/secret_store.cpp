/*
 * Routes each secret operation to the system keyring or the encrypted file. Accounts are checked
 * first, before either store is touched. The first keyring call that reports the keyring as
 * unavailable sets a process-wide flag, and later calls then go straight to the file. A keyring
 * that answers with another failure does not set it, so the next call tries the keyring again. The
 * flags are atomic, but no lock here spans a keyring call and the file call after it.
 */
#include "credentials/secret_store.hpp"

#include <atomic>
#include <unistd.h>

#include "credentials/credential_file.hpp"
#include "credentials/file_io.hpp"
#include "credentials/keyring.hpp"

namespace qel::credentials {

namespace {

// Set once the keyring was found unavailable: from then on only the file is used.
std::atomic<bool> keyring_disabled{false};
// Set once `secret_set` has written into the file in this process.
std::atomic<bool> file_store_used{false};

std::expected<void, std::string> check_account(std::string_view account) {
  // The limit counts bytes, not characters: 128 two-byte characters make 256 and pass, 129 make
  // 258 and fail.
  if (account.empty() || account.size() > max_account_bytes) {
    return std::unexpected(std::string("invalid secret account"));
  }
  return {};
}

void keyring_unavailable_notice(const KeyringFailure& outcome) {
  // Set before the file is used, so later calls skip the keyring. Calls already past their own
  // check can still get here and print the notice again.
  keyring_disabled.store(true);
  auto dir = credentials_dir();
  std::string line = "qel: system keyring unavailable (" + outcome.text +
                     "); falling back to encrypted file store at " + (dir ? path_text(*dir) : "(unavailable)") + "\n";
  // One write, so that the line never interleaves with other output.
  std::size_t done = 0;
  while (done < line.size()) {
    ssize_t n = ::write(STDERR_FILENO, line.data() + done, line.size() - done);
    if (n <= 0) break;
    done += static_cast<std::size_t>(n);
  }
}

}  // namespace

std::expected<std::optional<std::string>, std::string> secret_lookup(std::string_view account) {
  if (auto ok = check_account(account); !ok) return std::unexpected(ok.error());
  if (keyring_disabled.load()) return file_secret_get(account);
  auto read = keyring_read(account);
  if (read) return std::optional<std::string>(std::move(*read));
  switch (read.error().kind) {
    // An earlier process may have written this secret to the file while the keyring was
    // unavailable, so a missing item is not yet the final answer.
    case KeyringFailureKind::no_entry:
      return file_secret_get(account);
    case KeyringFailureKind::unavailable:
      keyring_unavailable_notice(read.error());
      return file_secret_get(account);
    case KeyringFailureKind::other:
      break;
  }
  return std::unexpected(read.error().text);
}

std::expected<std::string, std::string> secret_set(std::string_view account, std::string_view secret) {
  if (auto ok = check_account(account); !ok) return std::unexpected(ok.error());
  if (!keyring_disabled.load()) {
    auto written = keyring_write(account, secret);
    if (written) {
      // No older copy may stay behind in the file; the keyring holds the secret now.
      (void)file_secret_remove(account);
      return std::string("keyring");
    }
    // Falling back here could hide the new secret: lookups ask the keyring first and would return
    // an older item still held there.
    if (written.error().kind != KeyringFailureKind::unavailable) return std::unexpected(written.error().text);
    keyring_unavailable_notice(written.error());
  }
  auto stored = file_secret_store(account, secret);
  if (!stored) return std::unexpected(stored.error());
  file_store_used.store(true);
  return std::string("file");
}

std::expected<void, std::string> secret_delete(std::string_view account) {
  if (auto ok = check_account(account); !ok) return std::unexpected(ok.error());
  std::optional<std::string> keyring_error;
  if (!keyring_disabled.load()) {
    auto deleted = keyring_delete(account);
    if (!deleted) {
      switch (deleted.error().kind) {
        case KeyringFailureKind::no_entry:
          break;
        case KeyringFailureKind::unavailable:
          keyring_unavailable_notice(deleted.error());
          break;
        case KeyringFailureKind::other:
          // Kept for later instead of returned, so that the file copy is still removed.
          keyring_error = deleted.error().text;
          break;
      }
    }
  }
  auto removed = file_secret_remove(account);
  // When both stores fail, the file's error is the one reported.
  if (!removed) return std::unexpected(removed.error());
  if (keyring_error) return std::unexpected(*keyring_error);
  return {};
}

boost::json::object secret_storage_info() {
  boost::json::object info;
  // Reads the flags without probing the keyring, so the answer is "keyring" until some call has
  // found it unavailable.
  if (keyring_disabled.load() || file_store_used.load()) {
    info["backend"] = "file";
    auto dir = credentials_dir();
    if (dir) info["path"] = path_text(*dir);
    else info["path"] = nullptr;
  } else {
    info["backend"] = "keyring";
    info["path"] = nullptr;
  }
  return info;
}

namespace test_support {
void reset_process_state() {
  keyring_disabled.store(false);
  file_store_used.store(false);
}
}  // namespace test_support

}  // namespace qel::credentials
