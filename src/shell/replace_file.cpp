/*
 * Writes new content to a temporary file in the target's folder, syncs it and renames it over the
 * target. Until the rename, each failure removes the temporary file and leaves the target as it
 * was.
 */
#include "shell/replace_file.hpp"
#include "platform/os_error.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace qel::shell {

namespace {
}  // namespace

std::expected<void, std::string> replace_file_atomically(const std::filesystem::path& target, std::string_view content,
                                                         mode_t new_file_mode) {
  struct stat old {};
  mode_t mode = ::stat(target.c_str(), &old) == 0 ? (old.st_mode & 07777) : new_file_mode;
  // Same folder, since a rename can't cross file systems. `mkstemp` fills in the X's in place, so
  // `temp` then holds the real name.
  std::string temp = (target.parent_path() / ("." + target.filename().string() + ".update-XXXXXX")).string();
  int fd = ::mkstemp(temp.data());
  if (fd < 0) return std::unexpected(platform::os_error_text(errno));
  // The error code comes in as a value, taken before `close` and `unlink` can overwrite `errno`.
  auto fail = [&](int code) -> std::expected<void, std::string> {
    if (fd >= 0) ::close(fd);
    ::unlink(temp.c_str());
    return std::unexpected(platform::os_error_text(code));
  };
  // A write may take only part of the content, so the loop goes on from `done`.
  for (std::size_t done = 0; done < content.size();) {
    ssize_t n = ::write(fd, content.data() + done, content.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail(errno);
    done += static_cast<std::size_t>(n);
  }
  // `mkstemp` creates the file with mode 0600, hence the explicit mode. Both calls precede the
  // rename, so the new name never shows unsynced content or the wrong mode.
  if (::fchmod(fd, mode) != 0 || ::fsync(fd) != 0) return fail(errno);
  if (::close(fd) != 0) {
    // Linux gives up the descriptor even when `close` reports an error, so `fail` must not close
    // it again.
    fd = -1;
    return fail(errno);
  }
  fd = -1;
  if (::rename(temp.c_str(), target.c_str()) != 0) return fail(errno);
  // The rename itself must reach the disk too.
  int dir = ::open(target.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  // By now the new file is in place, so a folder that can't be opened or synced isn't reported as
  // a failure.
  if (dir >= 0) {
    ::fsync(dir);
    ::close(dir);
  }
  return {};
}

}  // namespace qel::shell
