#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <memory>

#include "platform/os_error.hpp"
#include "transfers/dir_handle.hpp"
#include "platform/utf8.hpp"
#include "transfers/local_folders.hpp"

namespace qel::transfers {

std::expected<boost::json::array, std::string> list_folder(const std::string& path) {
  DirHandle dir(::opendir(path.c_str()));
  if (!dir) return std::unexpected(platform::last_os_error());
  boost::json::array out;
  while (true) {
    errno = 0;
    dirent* entry = ::readdir(dir.get());
    // A failing read ends the listing with what was listed so far, as a broken entry does.
    if (!entry) break;
    std::string_view name = entry->d_name;
    // Dot names are hidden on this platform (and include "." and "..").
    if (name.starts_with('.') || !platform::is_valid_utf8(name)) continue;
    struct stat st{};
    // Links are followed: a link to a folder is a folder, one whose target is gone is left out.
    if (::fstatat(::dirfd(dir.get()), entry->d_name, &st, 0) != 0 || S_ISLNK(st.st_mode)) continue;
    boost::json::object e;
    e["name"] = std::string(name);
    e["size"] = static_cast<std::uint64_t>(st.st_size);
    e["dir"] = S_ISDIR(st.st_mode);
    out.push_back(std::move(e));
  }
  return out;
}

}  // namespace qel::transfers
