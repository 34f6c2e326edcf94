#include "credentials/file_io.hpp"

#include "credentials/text.hpp"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace qel::credentials {

namespace fs = std::filesystem;

namespace {

// Closes the descriptor on every path out of a function.
class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }

 private:
  int fd_;
};

std::string failure(std::string_view what, const fs::path& path, std::string_view text) {
  std::string out(what);
  out += ' ';
  out += path_text(path);
  out += ": ";
  out += text;
  return out;
}

// Writes every byte, repeating short and interrupted writes. The error is the system's text.
std::expected<void, std::string> write_all(int fd, std::span<const std::uint8_t> bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(os_error_text(errno));
    }
    if (n == 0) return std::unexpected(std::string("failed to write whole buffer"));
    done += static_cast<std::size_t>(n);
  }
  return {};
}

std::expected<void, std::string> sync_dir(const fs::path& dir) {
  Fd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd) return std::unexpected(failure("sync", dir, os_error_text(errno)));
  if (::fsync(fd.get()) != 0) return std::unexpected(failure("sync", dir, os_error_text(errno)));
  return {};
}

fs::path folder_of(const fs::path& path) {
  fs::path parent = path.parent_path();
  return parent.empty() ? fs::path(".") : parent;
}

// A new private file beside `target`, with `bytes` written and flushed to the disk. Errors name
// `target`: the temporary name means nothing to whoever reads the message.
std::expected<fs::path, std::string> write_temporary(const fs::path& target, std::span<const std::uint8_t> bytes) {
  std::string name = (folder_of(target) / ("." + target.filename().string() + ".XXXXXX")).string();
  // mkstemp creates the file exclusively with mode 0600.
  Fd fd(::mkostemp(name.data(), O_CLOEXEC));
  if (!fd) return std::unexpected(failure("open", target, os_error_text(errno)));
  fs::path temp(name);
  auto fail = [&](std::string_view what, std::string text) -> std::expected<fs::path, std::string> {
    ::unlink(temp.c_str());
    return std::unexpected(failure(what, target, text));
  };
  if (auto w = write_all(fd.get(), bytes); !w) return fail("write", w.error());
  if (::fsync(fd.get()) != 0) return fail("sync", os_error_text(errno));
  return temp;
}

}  // namespace

std::string path_text(const fs::path& path) { return lossy_utf8(path.native()); }

std::expected<void, std::string> create_private_dirs(const fs::path& dir) {
  fs::path current;
  for (const auto& part : dir) {
    current /= part;
    if (part == "/" || part.empty()) continue;
    // A name that exists but is no folder shows up as ENOTDIR on the next level, or below.
    if (::mkdir(current.c_str(), 0700) != 0 && errno != EEXIST) return std::unexpected(os_error_text(errno));
  }
  struct stat st {};
  if (::stat(dir.c_str(), &st) != 0) return std::unexpected(os_error_text(errno));
  if (!S_ISDIR(st.st_mode)) return std::unexpected(os_error_text(EEXIST));
  return {};
}

std::expected<Presence, std::string> presence(const fs::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0) return Presence::present;
  if (errno == ENOENT) return Presence::absent;
  return std::unexpected(os_error_text(errno));
}

std::expected<Bytes, std::string> read_whole_file(const fs::path& path) {
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return std::unexpected(os_error_text(errno));
  Bytes out;
  std::uint8_t chunk[16384];
  for (;;) {
    ssize_t n = ::read(fd.get(), chunk, sizeof chunk);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(os_error_text(errno));
    }
    if (n == 0) return out;
    out.insert(out.end(), chunk, chunk + n);
  }
}

std::expected<void, std::string> replace_file_synced(const fs::path& path, std::span<const std::uint8_t> bytes) {
  auto temp = write_temporary(path, bytes);
  if (!temp) return std::unexpected(temp.error());
  if (::rename(temp->c_str(), path.c_str()) != 0) {
    int error = errno;
    ::unlink(temp->c_str());
    return std::unexpected(failure("replace", path, os_error_text(error)));
  }
  return sync_dir(folder_of(path));
}

namespace {

// For file systems without hard links (vfat, some network homes): an exclusive create, which
// never replaces an existing name either, but shows the file before its bytes are written.
std::expected<bool, std::string> create_exclusive(const fs::path& path, std::span<const std::uint8_t> bytes) {
  Fd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
  if (!fd) {
    if (errno == EEXIST) return false;
    return std::unexpected(failure("open", path, os_error_text(errno)));
  }
  auto fail = [&](std::string_view what, std::string text) -> std::expected<bool, std::string> {
    ::unlink(path.c_str());  // ours alone: nobody can have used a key that was never complete
    return std::unexpected(failure(what, path, text));
  };
  if (auto w = write_all(fd.get(), bytes); !w) return fail("write", w.error());
  if (::fsync(fd.get()) != 0) return fail("sync", os_error_text(errno));
  return true;
}

bool links_unsupported(int error) { return error == EPERM || error == ENOTSUP || error == ENOSYS || error == EXDEV; }

}  // namespace

std::expected<bool, std::string> create_file_synced(const fs::path& path, std::span<const std::uint8_t> bytes) {
  auto temp = write_temporary(path, bytes);
  if (!temp) return std::unexpected(temp.error());
  // link(2) never replaces an existing name, so two writers cannot both create the file.
  int rc = ::link(temp->c_str(), path.c_str());
  int error = errno;
  ::unlink(temp->c_str());
  if (rc != 0) {
    if (error == EEXIST) return false;
    if (!links_unsupported(error)) return std::unexpected(failure("open", path, os_error_text(error)));
    auto created = create_exclusive(path, bytes);
    if (!created || !*created) return created;
  }
  auto synced = sync_dir(folder_of(path));
  if (!synced) return std::unexpected(synced.error());
  return true;
}

std::expected<void, std::string> remove_file(const fs::path& path) {
  if (::unlink(path.c_str()) == 0 || errno == ENOENT) return {};
  return std::unexpected(os_error_text(errno));
}

}  // namespace qel::credentials
