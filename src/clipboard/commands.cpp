/*
 * Turns the clipboard reader's answer into a command result: the text as a JSON string, a failure
 * as its text unchanged.
 */
#include "clipboard/commands.hpp"

#include "clipboard/clipboard_text.hpp"

namespace qel::clipboard {

void add_clipboard_commands(lib::CommandTable& table) {
  lib::add_main_command(table, "clipboard_read_text", [](lib::CommandContext&) -> lib::CommandResult {
    auto text = read_clipboard_text();
    if (!text) return std::unexpected(std::move(text.error()));
    return boost::json::value(std::move(*text));
  });
}

}  // namespace qel::clipboard
