#pragma once
// The seven history commands of the command surface.

#include "lib/dispatcher.hpp"

namespace qel::history {

void add_history_commands(lib::CommandTable& table);

}  // namespace qel::history
