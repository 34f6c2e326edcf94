#pragma once
// Everything the program knows about itself before it runs: identity, its one window, the
// access list of the shell's plugin commands, the plugin settings and the embedded front end.

#include <boost/json/object.hpp>
#include <set>
#include <string>

#include "lib/assets.hpp"

namespace qel::lib {

struct WindowConfig {
  std::string label;
  std::string page;
  std::string title;
  int width = 0;
  int height = 0;
  int min_width = 0;
  int min_height = 0;
  bool resizable = true;
  bool decorations = true;
};

struct Context {
  std::string product_name;
  std::string version;
  std::string identifier;
  std::string description;
  WindowConfig window;
  // Plugin commands the window's own-origin pages may call, as "plugin|command".
  std::set<std::string, std::less<>> allowed_plugin_commands;
  // Plugin name → settings; holds "updater" with `endpoints` and `pubkey`.
  boost::json::object plugins;
  const AssetTable* assets = nullptr;
};

// The compiled-in context; built once.
const Context& context();

// The updater is configured exactly when the plugin section names it.
bool updater_configured(const Context& ctx);

// "Command <name> not allowed by ACL" unless `plugin_command` ("plugin:<p>|<c>") is granted.
bool plugin_command_allowed(const Context& ctx, std::string_view plugin_command);

}  // namespace qel::lib
