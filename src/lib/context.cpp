#include "lib/context.hpp"

#include <boost/json/array.hpp>

namespace qel::lib {

namespace {

Context make_context() {
  Context c;
  c.product_name = "Qel";
  c.version = QEL_VERSION;
  c.identifier = "com.plomvark.qel";
  c.description = "QEL desktop client — task dispatch, agent timeline and live desktop";
  c.window = WindowConfig{"main", "index.html", "Qel", 1360, 860, 960, 620, true, true};
  // The default sets of the core plugins that this shell implements, window dragging, restart
  // after an update, and the updater's calls. Nothing else of the process plugin: no exit.
  c.allowed_plugin_commands = {
      "app|version",
      "event|listen",
      "event|unlisten",
      "resources|close",
      "window|start_dragging",
      "window|internal_toggle_maximize",
      "notification|forget_refusal",
      "process|restart",
      "updater|check",
      "updater|download",
      "updater|install",
      "updater|download_and_install",
  };
  boost::json::object updater;
  updater["endpoints"] = boost::json::array{std::string("https://") + QEL_UPDATE_HOST + "/qel/latest.json"};
  updater["pubkey"] = QEL_UPDATE_PUBKEY;
  c.plugins["updater"] = std::move(updater);
  c.assets = &embedded_assets();
  return c;
}

}  // namespace

const Context& context() {
  static const Context c = make_context();
  return c;
}

bool updater_configured(const Context& ctx) { return ctx.plugins.contains("updater"); }

bool plugin_command_allowed(const Context& ctx, std::string_view plugin_command) {
  constexpr std::string_view prefix = "plugin:";
  if (!plugin_command.starts_with(prefix)) return false;
  return ctx.allowed_plugin_commands.contains(plugin_command.substr(prefix.size()));
}

}  // namespace qel::lib
