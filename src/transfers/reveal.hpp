#pragma once
// Showing a file or folder in the desktop's file manager, selected, without waiting for it.

#include <expected>
#include <string>

namespace qel::transfers {

// With a session bus: asks the file manager over D-Bus (org.freedesktop.FileManager1.ShowItems)
// from the blocking pool and, should no file manager answer, opens the parent folder with
// xdg-open. Without one: starts xdg-open at once. Answers as soon as the request is on its way;
// fails with the system's text only when xdg-open cannot be started.
std::expected<void, std::string> reveal_in_file_manager(const std::string& path);

// The folder that xdg-open shows for `path`: its parent ("/" for "/" itself).
std::string reveal_folder(const std::string& path);

// The session bus address from DBUS_SESSION_BUS_ADDRESS, else $XDG_RUNTIME_DIR/bus when that
// socket exists; empty when there is none. Never starts a bus.
std::string session_bus_address();

}  // namespace qel::transfers
