#pragma once
// The running program as the system started it: which file, with which arguments. Read once at
// start-up, before an update can replace the file.

#include <expected>
#include <filesystem>
#include <string>
#include <vector>

namespace qel::shell {

struct ProcessInfo {
  // The installed executable. Restarting runs this path, not /proc/self/exe: after an update
  // that link still names the old, replaced file.
  std::filesystem::path executable;
  std::vector<std::string> arguments;  // argv, argv[0] included
};

ProcessInfo current_process();

// Starts `info.executable` with the same arguments and environment, sharing no descriptor
// beyond the standard three. Does not wait for it.
std::expected<void, std::string> spawn_again(const ProcessInfo& info);

}  // namespace qel::shell
