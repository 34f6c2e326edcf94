#pragma once
#include "lib/dispatcher.hpp"

namespace qel::lib {
// `updater_configured`.
void add_core_commands(CommandTable& table);
}  // namespace qel::lib
