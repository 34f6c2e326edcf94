#include "transfers/staging.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <vector>

#include "platform/os_error.hpp"
#include "platform/private_files.hpp"
#include "platform/sync.hpp"
#include "platform/utf8.hpp"
#include "transfers/digest.hpp"
#include "transfers/dir_handle.hpp"
#include "transfers/file_handle.hpp"
#include "transfers/limits.hpp"
#include "transfers/paths.hpp"
#include "transfers/staging_folder.hpp"

namespace qel::transfers {

namespace {

const std::string not_a_small_regular_file = "Choose a regular file up to 20 GiB";
const std::string source_changed = "File changed while preparing the upload; upload it again";

bool same_version(const struct stat& a, const struct stat& b) {
  return a.st_size == b.st_size && a.st_mtim.tv_sec == b.st_mtim.tv_sec && a.st_mtim.tv_nsec == b.st_mtim.tv_nsec;
}

// Whole-file copy through the kernel: a reflink shares the blocks where the file system can
// (Btrfs, XFS), else copy_file_range copies inside the kernel (and offloads on NFS and the like);
// a plain read and write loop remains for file systems that offer neither.
std::expected<void, std::string> copy_contents(int from, int to) {
  if (::ioctl(to, FICLONE, from) == 0) return {};
  bool first = true;
  while (true) {
    ssize_t n = ::copy_file_range(from, nullptr, to, nullptr, 1ull << 30, 0);
    if (n > 0) {
      first = false;
      continue;
    }
    if (n == 0) return {};
    if (errno == EINTR) continue;
    if (first && (errno == EXDEV || errno == ENOSYS || errno == EOPNOTSUPP || errno == EINVAL)) break;
    return std::unexpected(platform::last_os_error());
  }
  std::vector<unsigned char> buf(1 << 20);
  while (true) {
    auto n = read_some(from, buf);
    if (!n) return std::unexpected(n.error());
    if (*n == 0) return {};
    if (auto w = write_all(to, std::span(buf).first(*n)); !w) return w;
  }
}

// Steps that may leave a partial staged copy behind; the caller deletes it when they fail.
std::expected<std::string, std::string> copy_and_digest(const std::string& staged, const std::string& source,
                                                        const struct stat& before) {
  // O_NONBLOCK: should the path have been swapped for a FIFO since it was examined, opening it
  // must not wait for a writer.
  auto from = open_file(source.c_str(), O_RDONLY | O_NONBLOCK);
  if (!from) return std::unexpected(from.error());
  struct stat opened{};
  if (::fstat(from->get(), &opened) != 0) return std::unexpected(platform::last_os_error());
  if (!S_ISREG(opened.st_mode)) return std::unexpected(source_changed);
  ::fcntl(from->get(), F_SETFL, 0);

  // A fresh inode rather than truncating in place: the old staged file may still share its
  // data with a file that was placed from it.
  if (::unlink(staged.c_str()) != 0 && errno != ENOENT && errno != EISDIR) return std::unexpected(platform::last_os_error());
  {
    auto to = open_file(staged.c_str(), O_WRONLY | O_CREAT | O_TRUNC, platform::private_file_mode);
    if (!to) return std::unexpected(to.error());
    if (auto c = copy_contents(from->get(), to->get()); !c) return std::unexpected(c.error());
  }
  struct stat after{};
  if (::stat(source.c_str(), &after) != 0) return std::unexpected(platform::last_os_error());
  if (!same_version(before, after)) return std::unexpected(source_changed);
  return file_sha256_hex(staged);
}

}  // namespace

std::expected<boost::json::object, std::string> stage_file(const std::string& staged, const std::string& source) {
  struct stat before{};
  if (::stat(source.c_str(), &before) != 0) return std::unexpected(platform::last_os_error());
  // Folders, FIFOs, sockets and devices are refused: copying a FIFO or a character device
  // would wait or run forever.
  if (!S_ISREG(before.st_mode) || static_cast<std::uint64_t>(before.st_size) > max_upload_size) {
    return std::unexpected(not_a_small_regular_file);
  }
  auto digest = copy_and_digest(staged, source, before);
  if (!digest) {
    ::unlink(staged.c_str());
    return std::unexpected(digest.error());
  }
  boost::json::object out;
  out["name"] = platform::lossy_utf8(last_component(source).value_or(""));
  out["size"] = static_cast<std::uint64_t>(before.st_size);
  out["sha256"] = *digest;
  return out;
}

std::expected<std::uint64_t, std::string> staged_size(const std::string& staged) {
  auto file = open_file(staged.c_str(), O_WRONLY | O_APPEND | O_CREAT, platform::private_file_mode);
  if (!file) return std::unexpected(file.error());
  struct stat st{};
  if (::fstat(file->get(), &st) != 0) return std::unexpected(platform::last_os_error());
  return static_cast<std::uint64_t>(st.st_size);
}

std::expected<std::vector<std::uint8_t>, std::string> read_chunk(const std::string& staged, std::uint64_t offset,
                                                                 std::uint64_t length) {
  auto file = open_file(staged.c_str(), O_RDONLY);
  if (!file) return std::unexpected(file.error());
  // An offset beyond what off_t holds is the system's own refusal to seek there.
  if (offset > static_cast<std::uint64_t>(LLONG_MAX) ||
      ::lseek(file->get(), static_cast<off_t>(offset), SEEK_SET) < 0) {
    return std::unexpected(platform::os_error_text(offset > static_cast<std::uint64_t>(LLONG_MAX) ? EINVAL : errno));
  }
  std::vector<std::uint8_t> buf(length);
  if (auto r = read_exact(file->get(), buf); !r) return std::unexpected(r.error());
  return buf;
}

std::expected<void, std::string> append_chunk(const std::string& staged, std::uint64_t offset,
                                              std::span<const std::uint8_t> data) {
  auto file = open_file(staged.c_str(), O_WRONLY | O_APPEND | O_CREAT, platform::private_file_mode);
  if (!file) return std::unexpected(file.error());
  struct stat st{};
  if (::fstat(file->get(), &st) != 0) return std::unexpected(platform::last_os_error());
  if (static_cast<std::uint64_t>(st.st_size) != offset) return std::unexpected(std::string("Local download offset changed"));
  if (auto w = write_all(file->get(), data); !w) return w;
  return platform::sync_file(file->get());
}

std::expected<void, std::string> discard_staged(const std::string& staged) {
  if (::unlink(staged.c_str()) == 0 || errno == ENOENT) return {};
  return std::unexpected(platform::last_os_error());
}

std::expected<boost::json::array, std::string> list_staged(const std::string& folder, std::int64_t changed_before_ns) {
  DirHandle dir(::opendir(folder.c_str()));
  if (!dir) {
    if (errno == ENOENT) return boost::json::array{};  // nothing was ever staged
    return std::unexpected(platform::last_os_error());
  }
  std::vector<std::string> ids;
  while (true) {
    errno = 0;
    dirent* entry = ::readdir(dir.get());
    if (!entry) {
      // A listing cut short would pass for one without the files it missed.
      if (errno != 0) return std::unexpected(platform::last_os_error());
      break;
    }
    if (!valid_transfer_id(entry->d_name)) continue;
    struct stat st{};
    if (::fstatat(::dirfd(dir.get()), entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode)) continue;
    const std::int64_t changed = std::int64_t(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec;
    if (changed >= changed_before_ns) continue;
    ids.emplace_back(entry->d_name);
  }
  std::sort(ids.begin(), ids.end());
  boost::json::array out;
  for (auto& id : ids) out.emplace_back(std::move(id));
  return out;
}

}  // namespace qel::transfers
