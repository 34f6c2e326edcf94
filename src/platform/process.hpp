#pragma once
// Starting a helper program that outlives the request for it (a file manager, a browser).

#include <expected>
#include <string>
#include <vector>

namespace qel::platform {

// Starts `argv[0]` (searched in PATH when it has no slash) with `argv`, detached: it is never
// waited for, cannot become a zombie of this process, starts in its own session and gets
// /dev/null as its standard streams. Answers once the program has been executed, or the system's
// error text when it could not be (not found, not executable, no processes left).
std::expected<void, std::string> spawn_detached(const std::vector<std::string>& argv);

}  // namespace qel::platform
