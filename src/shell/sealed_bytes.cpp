/*
 * Passes bytes through anonymous memory files. The sender copies them in and seals the file; the
 * receiver checks kind, seals and size before reading into its own vector. The checking and
 * reading functions leave the descriptor open, so closing it stays with their caller.
 */
#include "shell/sealed_bytes.hpp"

#include <cerrno>
#include <cstring>

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

namespace qel::shell {

namespace {

// The last seal forbids changing the set of seals; the others fix size and content.
constexpr int required_seals = F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_WRITE | F_SEAL_SEAL;

std::string os_error(const char* what) { return std::string(what) + ": " + std::strerror(errno); }

}  // namespace

std::expected<int, std::string> sealed_copy(std::span<const std::uint8_t> bytes) {
  // Without `MFD_ALLOW_SEALING` the file would refuse the seals added below.
  int fd = ::memfd_create("qel-bytes", MFD_CLOEXEC | MFD_ALLOW_SEALING);
  if (fd < 0) return std::unexpected(os_error("memfd_create"));
  std::size_t at = 0;
  while (at < bytes.size()) {
    ssize_t n = ::write(fd, bytes.data() + at, bytes.size() - at);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      // The text is built before `close`, which may change `errno`.
      auto error = os_error("write");
      ::close(fd);
      return std::unexpected(error);
    }
    at += static_cast<std::size_t>(n);
  }
  if (::fcntl(fd, F_ADD_SEALS, required_seals) != 0) {
    auto error = os_error("sealing");
    ::close(fd);
    return std::unexpected(error);
  }
  return fd;
}

std::expected<void, std::string> check_sealed(int fd, std::size_t length) {
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return std::unexpected(std::string("not a memory file"));
  int seals = ::fcntl(fd, F_GET_SEALS);
  // Compares under the mask, so a file carrying further seals still passes.
  if (seals < 0 || (seals & required_seals) != required_seals) return std::unexpected(std::string("not sealed"));
  if (static_cast<std::size_t>(st.st_size) != length) return std::unexpected(std::string("not of the announced size"));
  return {};
}

std::expected<std::vector<std::uint8_t>, std::string> read_sealed(int fd, std::size_t length) {
  if (auto checked = check_sealed(fd, length); !checked) return std::unexpected(checked.error());
  std::vector<std::uint8_t> out(length);
  std::size_t at = 0;
  while (at < length) {
    // `pread` takes its own position: the file offset stands at the end after the sender's writes,
    // and a passed or duplicated descriptor shares that offset.
    ssize_t n = ::pread(fd, out.data() + at, length - at, static_cast<off_t>(at));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return std::unexpected(n == 0 ? std::string("cut short") : os_error("read"));
    at += static_cast<std::size_t>(n);
  }
  return out;
}

}  // namespace qel::shell
