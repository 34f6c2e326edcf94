#pragma once
// Conversations, files in flight and the web view's storage are as private as the credentials:
// folders 0700 and files 0600, whatever the umask the program was started with.

#include <sys/types.h>

#include <filesystem>

namespace qel::platform {

inline constexpr mode_t private_folder_mode = 0700;
inline constexpr mode_t private_file_mode = 0600;

// From now on this process, and the helper processes it starts (the web view's), create files
// for the user alone. Programs started on the user's behalf get `user_umask()` back.
void make_new_files_private();
// The umask the program was started with.
mode_t user_umask();

// Creates `dir` and every missing folder above it, each private; answers the errno of the
// failure, or 0. A folder that another process creates at the same moment counts as created.
int create_private_folders(const std::filesystem::path& dir);

}  // namespace qel::platform
