#pragma once
namespace qel::lib {
// Assembles the application on the desktop shell and runs it; the process ends inside.
[[noreturn]] void run();
}  // namespace qel::lib
