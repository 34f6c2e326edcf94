/*
 * Wraps fsync for files and folders, retrying when a signal interrupts it and returning other
 * failures as text.
 */
#include "platform/sync.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "platform/os_error.hpp"

namespace qel::platform {

std::expected<void, std::string> sync_file(int fd) {
  while (::fsync(fd) != 0) {
    if (errno != EINTR) return std::unexpected(last_os_error());
  }
  return {};
}

std::expected<void, std::string> sync_folder(const std::filesystem::path& folder) {
  int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(last_os_error());
  // Any error text is built before the close, which could overwrite errno.
  auto r = sync_file(fd);
  ::close(fd);
  return r;
}

}  // namespace qel::platform
