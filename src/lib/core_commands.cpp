/*
 * Registers one main-thread command that tells the page whether the context holds updater
 * settings.
 */
#include "lib/core_commands.hpp"

namespace qel::lib {

void add_core_commands(CommandTable& table) {
  add_main_command(table, "updater_configured", [](CommandContext& ctx) -> CommandResult {
    return boost::json::value(updater_configured(ctx.app.context()));
  });
}

}  // namespace qel::lib
