#pragma once
#include "lib/dispatcher.hpp"

namespace qel::clipboard {
// `clipboard_read_text`, a main-thread command.
void add_clipboard_commands(lib::CommandTable& table);
}  // namespace qel::clipboard
