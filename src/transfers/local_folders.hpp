#pragma once
// The local folders that the Files dialog browses: its two starting points, one folder's
// entries, and everything inside a folder that is uploaded as a whole.

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <expected>
#include <string>

namespace qel::transfers {

// `LocalPlaces` {home, downloads}; "No home folder" when the user has none.
std::expected<boost::json::object, std::string> local_places();

// The `LocalEntry` records {name, size, dir} of one folder, in listing order. Blocking.
std::expected<boost::json::array, std::string> list_folder(const std::string& path);

// The `WalkResult` {files, folders} of a folder tree, depth first. Blocking.
std::expected<boost::json::object, std::string> walk_folder(const std::string& path);

}  // namespace qel::transfers
