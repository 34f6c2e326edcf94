#include "transfers/reveal.hpp"

#include <gio/gio.h>
#include <sys/stat.h>

#include <cstdlib>

#include "platform/process.hpp"
#include "runtime/runtime.hpp"

namespace qel::transfers {

namespace {

std::expected<void, std::string> open_folder(const std::string& path) {
  return platform::spawn_detached({"xdg-open", reveal_folder(path)});
}

// True when a file manager took the request (or may still be starting to take it).
bool show_items_over_dbus(const std::string& address, const std::string& path) {
  GError* error = nullptr;
  gchar* uri = g_filename_to_uri(path.c_str(), nullptr, &error);
  if (!uri) {
    g_clear_error(&error);
    return false;
  }
  // A private connection: the process-wide shared one would tie us to whichever bus the first
  // caller saw, and closing it here would break other users of it.
  GDBusConnection* bus = g_dbus_connection_new_for_address_sync(
      address.c_str(),
      static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                        G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, &error);
  if (!bus) {
    g_free(uri);
    g_clear_error(&error);
    return false;
  }
  const gchar* uris[] = {uri, nullptr};
  GVariant* reply = g_dbus_connection_call_sync(
      bus, "org.freedesktop.FileManager1", "/org/freedesktop/FileManager1", "org.freedesktop.FileManager1",
      "ShowItems", g_variant_new("(^ass)", uris, ""), nullptr, G_DBUS_CALL_FLAGS_NONE, 25000, nullptr, &error);
  bool shown = reply != nullptr;
  // A file manager that is still starting after the time-out will show the item when it is
  // up; opening a second window then would be a nuisance.
  if (!shown && g_error_matches(error, G_IO_ERROR, G_IO_ERROR_TIMED_OUT)) shown = true;
  if (reply) g_variant_unref(reply);
  g_clear_error(&error);
  g_dbus_connection_close_sync(bus, nullptr, nullptr);
  g_object_unref(bus);
  g_free(uri);
  return shown;
}

}  // namespace

std::string reveal_folder(const std::string& path) {
  std::string p = path;
  while (p.size() > 1 && p.ends_with('/')) p.pop_back();
  auto slash = p.rfind('/');
  if (slash == std::string::npos || slash == 0) return "/";
  return p.substr(0, slash);
}

std::string session_bus_address() {
  if (const char* a = std::getenv("DBUS_SESSION_BUS_ADDRESS"); a && *a) return a;
  if (const char* run = std::getenv("XDG_RUNTIME_DIR"); run && run[0] == '/') {
    std::string socket = std::string(run) + "/bus";
    struct stat st{};
    if (::stat(socket.c_str(), &st) == 0 && S_ISSOCK(st.st_mode)) return "unix:path=" + socket;
  }
  return {};
}

std::expected<void, std::string> reveal_in_file_manager(const std::string& path) {
  std::string address = session_bus_address();
  if (address.empty()) return open_folder(path);
  // The call may take as long as starting a file manager: it runs on the blocking pool, and the
  // command answers at once.
  runtime::Runtime::get().blocking_pool().submit([address, path] {
    if (!show_items_over_dbus(address, path)) (void)open_folder(path);
  });
  return {};
}

}  // namespace qel::transfers
