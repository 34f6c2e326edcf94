/*
 * Wraps the system's open, read, write and close calls so that callers need not deal with
 * interrupted calls. open_file returns a handle that owns its descriptor, while the read and write
 * loops borrow a plain one and move its file position.
 */
#include "transfers/file_handle.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "platform/os_error.hpp"

namespace qel::transfers {

void FileHandle::reset() {
  if (fd_ >= 0) ::close(fd_);
  // Marks the handle empty, so a later reset or the destructor cannot close a number the system
  // has since given to another file.
  fd_ = -1;
}

std::expected<FileHandle, std::string> open_file(const char* path, int flags, unsigned mode) {
  int fd;
  do {
    fd = ::open(path, flags | O_CLOEXEC, mode);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) {
    // Saved first because building the text may itself change errno.
    int e = errno;
    std::string text = platform::os_error_text(e);
    errno = e;  // callers tell "name taken" (EEXIST) from other failures
    return std::unexpected(std::move(text));
  }
  return FileHandle(fd);
}

std::expected<std::size_t, std::string> read_some(int fd, std::span<unsigned char> buf) {
  while (true) {
    ssize_t n = ::read(fd, buf.data(), buf.size());
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno != EINTR) return std::unexpected(platform::last_os_error());
  }
}

std::expected<void, std::string> read_exact(int fd, std::span<unsigned char> buf) {
  while (!buf.empty()) {
    auto n = read_some(fd, buf);
    if (!n) return std::unexpected(n.error());
    if (*n == 0) return std::unexpected(std::string("failed to fill whole buffer"));
    // After 4 of 10 bytes arrive, the next round asks for the remaining 6, until the span is
    // empty.
    buf = buf.subspan(*n);
  }
  return {};
}

std::expected<void, std::string> write_all(int fd, std::span<const unsigned char> data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(platform::last_os_error());
    }
    if (n == 0) return std::unexpected(std::string("failed to write whole buffer"));
    data = data.subspan(static_cast<std::size_t>(n));
  }
  return {};
}

}  // namespace qel::transfers
