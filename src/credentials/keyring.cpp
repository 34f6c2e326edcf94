#include "credentials/keyring.hpp"

#include <cstdlib>
#include <libsecret/secret.h>
#include <memory>
#include <optional>
#include <sys/stat.h>

#include "credentials/text.hpp"

namespace qel::credentials {

namespace {

const SecretSchema* schema() {
  static const SecretSchema s = [] {
    SecretSchema built{};
    built.name = "com.plomvark.qel";
    // Match by attributes only, so that items made by other tools (secret-tool) are found too.
    built.flags = SECRET_SCHEMA_DONT_MATCH_NAME;
    built.attributes[0] = {"service", SECRET_SCHEMA_ATTRIBUTE_STRING};
    built.attributes[1] = {"account", SECRET_SCHEMA_ATTRIBUTE_STRING};
    return built;
  }();
  return &s;
}

const std::string service_name(keyring_service);

KeyringFailure unavailable(std::string_view cause) {
  return {KeyringFailureKind::unavailable, "Couldn't access platform secure storage: " + std::string(cause)};
}

KeyringFailure no_entry() { return {KeyringFailureKind::no_entry, "No matching entry found in secure storage"}; }

struct ErrorFree {
  void operator()(GError* e) const { g_error_free(e); }
};
using Error = std::unique_ptr<GError, ErrorFree>;

// Whether the error says that the Secret Service could not be reached at all, as opposed to a
// service that answered with a failure.
bool is_unreachable(const GError* e) {
  if (e->domain == G_DBUS_ERROR) {
    switch (e->code) {
      case G_DBUS_ERROR_SERVICE_UNKNOWN:
      case G_DBUS_ERROR_NAME_HAS_NO_OWNER:
      case G_DBUS_ERROR_NO_SERVER:
      case G_DBUS_ERROR_NO_REPLY:
      case G_DBUS_ERROR_TIMEOUT:
      case G_DBUS_ERROR_TIMED_OUT:
      case G_DBUS_ERROR_DISCONNECTED:
      case G_DBUS_ERROR_SPAWN_EXEC_FAILED:
      case G_DBUS_ERROR_SPAWN_FORK_FAILED:
      case G_DBUS_ERROR_SPAWN_CHILD_EXITED:
      case G_DBUS_ERROR_SPAWN_CHILD_SIGNALED:
      case G_DBUS_ERROR_SPAWN_FAILED:
      case G_DBUS_ERROR_SPAWN_SETUP_FAILED:
      case G_DBUS_ERROR_SPAWN_CONFIG_INVALID:
      case G_DBUS_ERROR_SPAWN_SERVICE_INVALID:
      case G_DBUS_ERROR_SPAWN_SERVICE_NOT_FOUND:
      case G_DBUS_ERROR_SPAWN_PERMISSIONS_INVALID:
      case G_DBUS_ERROR_SPAWN_FILE_INVALID:
      case G_DBUS_ERROR_SPAWN_NO_MEMORY:
        return true;
      default:
        return false;
    }
  }
  if (e->domain == G_IO_ERROR) {
    switch (e->code) {
      case G_IO_ERROR_CLOSED:
      case G_IO_ERROR_BROKEN_PIPE:
      case G_IO_ERROR_NOT_CONNECTED:
      case G_IO_ERROR_CONNECTION_REFUSED:
      case G_IO_ERROR_TIMED_OUT:
        return true;
      default:
        return false;
    }
  }
  return false;
}

KeyringFailure classify(GError* raw) {
  Error e(raw);
  g_dbus_error_strip_remote_error(e.get());
  std::string message = e->message ? e->message : "unknown error";
  if (is_unreachable(e.get())) return unavailable(message);
  return {KeyringFailureKind::other, "Platform secure storage failure: " + message};
}

// The session bus, connected; or "unavailable". A session without a bus address and without the
// bus socket in the runtime folder has no bus: answering at once avoids GIO's X11 autolaunch of
// a stray bus daemon, which could not reach a keyring anyway.
struct BusUnref {
  void operator()(GDBusConnection* c) const { g_object_unref(c); }
};
using Bus = std::unique_ptr<GDBusConnection, BusUnref>;

KeyringResult<Bus> session_bus() {
  const char* address = std::getenv("DBUS_SESSION_BUS_ADDRESS");
  if (!address || address[0] == '\0') {
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    struct stat st {};
    std::string socket = runtime && runtime[0] == '/' ? std::string(runtime) + "/bus" : std::string();
    if (socket.empty() || ::stat(socket.c_str(), &st) != 0 || !S_ISSOCK(st.st_mode)) {
      return std::unexpected(unavailable("no D-Bus session bus"));
    }
  }
  GError* error = nullptr;
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
  if (!bus) {
    Error e(error);
    return std::unexpected(unavailable(e && e->message ? e->message : "no D-Bus session bus"));
  }
  // The shared connection would otherwise end the whole program when the bus goes away; losing
  // the bus only means that the keyring is unavailable.
  g_dbus_connection_set_exit_on_close(bus, FALSE);
  return Bus(bus);
}

// A Secret Service that answers but has no default collection (no login keyring, and nobody to
// answer a prompt creating one, as on minimal desktops and remote sessions) cannot store: it
// counts as unavailable, so that every key goes to the encrypted file, reads and deletes too.
std::optional<KeyringFailure> check_default_collection() {
  GError* error = nullptr;
  SecretService* service = secret_service_get_sync(SECRET_SERVICE_NONE, nullptr, &error);
  if (!service) return error ? classify(error) : unavailable("no Secret Service");
  SecretCollection* collection =
      secret_collection_for_alias_sync(service, SECRET_COLLECTION_DEFAULT, SECRET_COLLECTION_NONE, nullptr, &error);
  g_object_unref(service);
  if (error) return classify(error);
  if (!collection) return unavailable("the Secret Service has no default collection");
  g_object_unref(collection);
  return std::nullopt;
}

// The session bus and a Secret Service that can store, or why not.
KeyringResult<Bus> usable_keyring() {
  auto bus = session_bus();
  if (!bus) return bus;
  if (auto missing = check_default_collection()) return std::unexpected(*missing);
  return bus;
}

// The Secret Service carries attributes as D-Bus strings, which cannot hold a zero character.
std::optional<KeyringFailure> check_account(std::string_view account) {
  if (account.find('\0') != std::string_view::npos) {
    return KeyringFailure{KeyringFailureKind::other, "Attribute account is invalid: contains a zero character"};
  }
  return std::nullopt;
}

}  // namespace

KeyringResult<std::string> keyring_read(std::string_view account) {
  if (auto bad = check_account(account)) return std::unexpected(*bad);
  auto bus = usable_keyring();
  if (!bus) return std::unexpected(bus.error());
  std::string user(account);
  GError* error = nullptr;
  SecretValue* value = secret_password_lookup_binary_sync(schema(), nullptr, &error, "service", service_name.c_str(),
                                                          "account", user.c_str(), nullptr);
  if (error) return std::unexpected(classify(error));
  if (!value) return std::unexpected(no_entry());
  gsize length = 0;
  const gchar* data = secret_value_get(value, &length);
  std::string secret(data ? data : "", data ? length : 0);
  secret_value_unref(value);
  if (!is_valid_utf8(secret)) return std::unexpected(KeyringFailure{KeyringFailureKind::other, "Data is not UTF-8 encoded"});
  return secret;
}

KeyringResult<void> keyring_write(std::string_view account, std::string_view secret) {
  if (auto bad = check_account(account)) return std::unexpected(*bad);
  auto bus = usable_keyring();
  if (!bus) return std::unexpected(bus.error());
  std::string user(account);
  std::string label = user + "." + service_name;
  // The binary form keeps a secret's zero characters, which the text form would cut off.
  SecretValue* value = secret_value_new(secret.data(), static_cast<gssize>(secret.size()), "text/plain");
  GError* error = nullptr;
  gboolean stored = secret_password_store_binary_sync(schema(), SECRET_COLLECTION_DEFAULT, label.c_str(), value,
                                                      nullptr, &error, "service", service_name.c_str(), "account",
                                                      user.c_str(), nullptr);
  secret_value_unref(value);
  if (error) return std::unexpected(classify(error));
  if (!stored) return std::unexpected(KeyringFailure{KeyringFailureKind::other, "Platform secure storage failure: the item was not stored"});
  return {};
}

KeyringResult<void> keyring_delete(std::string_view account) {
  if (auto bad = check_account(account)) return std::unexpected(*bad);
  auto bus = usable_keyring();
  if (!bus) return std::unexpected(bus.error());
  std::string user(account);
  GError* error = nullptr;
  gboolean removed = secret_password_clear_sync(schema(), nullptr, &error, "service", service_name.c_str(), "account",
                                                user.c_str(), nullptr);
  if (error) return std::unexpected(classify(error));
  if (!removed) return std::unexpected(no_entry());
  return {};
}

}  // namespace qel::credentials
