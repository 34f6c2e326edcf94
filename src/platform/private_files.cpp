/*
 * Keeps the umask found at startup, can replace it with one that denies group and others
 * everything, and creates missing folder chains from the top down.
 */
#include "platform/private_files.hpp"

#include <sys/stat.h>

#include <cerrno>

namespace qel::platform {

namespace {
// Read during static initialisation, before any thread could create a file in between.
const mode_t startup_umask = [] {
  // The umask can only be read by setting it, so the old value goes back at once.
  mode_t mask = ::umask(0);
  ::umask(mask);
  return mask;
}();
}  // namespace

void make_new_files_private() { ::umask(077); }

mode_t user_umask() { return startup_umask; }

int create_private_folders(const std::filesystem::path& dir) {
  if (dir.empty()) return 0;
  struct stat st;
  if (::stat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return 0;
  if (::mkdir(dir.c_str(), private_folder_mode) == 0) return 0;
  int err = errno;
  if (err == ENOENT && dir.has_parent_path() && dir.parent_path() != dir) {
    if (int parent = create_private_folders(dir.parent_path()); parent != 0) return parent;
    if (::mkdir(dir.c_str(), private_folder_mode) == 0) return 0;
    err = errno;
  }
  // Losing a race to another creator still succeeds, but a plain file at this path returns the
  // errno.
  if (::stat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return 0;
  return err;
}

}  // namespace qel::platform
