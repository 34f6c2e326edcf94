#include "shell/process.hpp"

#include <spawn.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <iterator>
#include <system_error>

#include "platform/private_files.hpp"

extern char** environ;

namespace qel::shell {

ProcessInfo current_process() {
  ProcessInfo info;
  std::error_code ec;
  info.executable = std::filesystem::read_symlink("/proc/self/exe", ec);
  std::ifstream cmdline("/proc/self/cmdline", std::ios::binary);
  std::string all((std::istreambuf_iterator<char>(cmdline)), std::istreambuf_iterator<char>());
  for (std::size_t start = 0; start < all.size();) {
    auto end = all.find('\0', start);
    if (end == std::string::npos) end = all.size();
    info.arguments.emplace_back(all.substr(start, end - start));
    start = end + 1;
  }
  if (info.arguments.empty()) info.arguments.push_back(info.executable.string());
  return info;
}

std::expected<void, std::string> spawn_again(const ProcessInfo& info) {
  if (info.executable.empty()) return std::unexpected(std::string("the program's own file is unknown"));
  std::vector<char*> argv;
  for (const auto& a : info.arguments) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // The window system connection, the web view's sockets and the like stay with this process.
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);
  // The next copy starts with the umask this one was given. Only for the moment of the start:
  // when it fails, this process goes on and writes its files private as before.
  mode_t own = ::umask(platform::user_umask());
  pid_t pid = 0;
  int rc = posix_spawn(&pid, info.executable.c_str(), &actions, nullptr, argv.data(), environ);
  ::umask(own);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return std::unexpected(std::system_category().message(rc) + " (os error " + std::to_string(rc) + ")");
  return {};
}

}  // namespace qel::shell
