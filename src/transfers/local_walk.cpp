/*
 * Walks a folder tree and answers its files and folders as two flat lists. Each folder taken from
 * the stack is read to its end while its subfolders are pushed for later, so a parent is always
 * listed before what it holds. Hidden names and links are left out; a failed call, an invalid name
 * or too many items discards the whole result.
 */
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <memory>
#include <vector>

#include "platform/os_error.hpp"
#include "transfers/dir_handle.hpp"
#include "platform/utf8.hpp"
#include "transfers/limits.hpp"
#include "transfers/local_folders.hpp"
#include "transfers/paths.hpp"

namespace qel::transfers {

namespace {

// For a walk of "/home/u/pics", a subfolder has path "/home/u/pics/old" and rel "pics/old".
struct PendingFolder {
  std::string path;  // as the system needs it (bytes)
  std::string rel;   // the walked folder's name and the names below it, valid UTF-8
};

const std::string too_many = "The folder has more than 10,000 items; upload part of it";

}  // namespace

std::expected<boost::json::object, std::string> walk_folder(const std::string& path) {
  auto root = last_component(path);
  if (!root || !platform::is_valid_utf8(*root)) return std::unexpected(std::string("Invalid folder name"));

  boost::json::array files;
  boost::json::array folders;
  folders.emplace_back(*root);
  // An explicit stack: deep trees cost memory, not call depth.
  std::vector<PendingFolder> stack{{path, *root}};
  while (!stack.empty()) {
    // Moved out before the pop destroys it; pushes further down may also reallocate the stack.
    PendingFolder folder = std::move(stack.back());
    stack.pop_back();
    DirHandle dir(::opendir(folder.path.c_str()));
    if (!dir) return std::unexpected(platform::last_os_error());
    while (true) {
      // readdir returns null both at the end and on failure; only an errno cleared beforehand
      // tells them apart.
      errno = 0;
      dirent* entry = ::readdir(dir.get());
      if (!entry) {
        if (errno != 0) return std::unexpected(platform::last_os_error());
        break;
      }
      std::string_view name = entry->d_name;
      if (!platform::is_valid_utf8(name)) {
        return std::unexpected(folder.rel + " has a file name that is not valid Unicode");
      }
      if (name.starts_with('.')) continue;
      // The listing's own type, links not followed; file systems that leave it open are asked.
      unsigned char type = entry->d_type;
      struct stat st{};
      bool have_stat = false;
      // Plain files are examined too, because their size is needed; only known folders and links
      // skip the call.
      if (type == DT_UNKNOWN || (type != DT_DIR && type != DT_LNK)) {
        if (::fstatat(::dirfd(dir.get()), entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
          return std::unexpected(platform::last_os_error());
        }
        have_stat = true;
        type = S_ISDIR(st.st_mode) ? DT_DIR : S_ISLNK(st.st_mode) ? DT_LNK : DT_REG;
      }
      // Following links could loop forever through one that points to a parent folder.
      if (type == DT_LNK) continue;
      std::string rel = folder.rel + "/" + std::string(name);
      std::string full = join_path(folder.path, name);
      if (type == DT_DIR) {
        folders.emplace_back(rel);
        stack.push_back({std::move(full), std::move(rel)});
      } else {
        boost::json::object f;
        f["path"] = platform::lossy_utf8(full);
        f["rel"] = std::move(rel);
        f["size"] = have_stat ? static_cast<std::uint64_t>(st.st_size) : 0;
        files.push_back(std::move(f));
      }
      // The walked folder already counts as one, so 9,999 items below it pass and the next one
      // fails the walk.
      if (files.size() + folders.size() > max_walk_items) return std::unexpected(too_many);
    }
  }
  boost::json::object out;
  out["files"] = std::move(files);
  out["folders"] = std::move(folders);
  return out;
}

}  // namespace qel::transfers
