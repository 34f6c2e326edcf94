#pragma once
// The staging folder: one plain file per transfer, named by the transfer id.

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

#include "lib/app_handle.hpp"

namespace qel::transfers {

// 32 to 36 bytes, each a hexadecimal digit (either case) or a hyphen. Nothing else can name a
// file, so no id reaches outside the staging folder.
bool valid_transfer_id(std::string_view id);

// Resolves the application data directory and creates its "transfers" folder when missing.
std::expected<std::filesystem::path, std::string> staging_folder(const lib::AppHandle& app);

// Tests the id ("Invalid transfer ID", before anything is touched), resolves the application
// data directory, creates its "transfers" folder when missing and answers the staged file's path.
std::expected<std::string, std::string> transfer_path(const lib::AppHandle& app, std::string_view id);

}  // namespace qel::transfers
