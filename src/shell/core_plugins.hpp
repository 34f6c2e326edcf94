#pragma once
// The shell's built-in plugins: app, event, window and resources. Each offers the commands that
// the page uses; the access list decides which of them a page may call.

#include <memory>
#include <vector>

#include "shell/plugin.hpp"

namespace qel::shell {

std::vector<std::unique_ptr<Plugin>> core_plugins();

// The process plugin, registered by the program itself: restart after an update.
std::unique_ptr<Plugin> process_plugin();

}  // namespace qel::shell
