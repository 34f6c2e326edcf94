#pragma once
#include "lib/context.hpp"
#include "lib/dispatcher.hpp"

namespace qel::lib {
// Assembles the application on the desktop shell and runs it; the process ends inside.
[[noreturn]] void run();
// The same with a given context and command table (the program passes its own).
[[noreturn]] void run_with(const Context& context, const CommandTable& commands);
}  // namespace qel::lib
