#include "transfers/place.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include "platform/os_error.hpp"
#include "platform/private_files.hpp"
#include "platform/sync.hpp"
#include "platform/utf8.hpp"
#include "transfers/file_handle.hpp"
#include "transfers/limits.hpp"
#include "transfers/paths.hpp"

namespace qel::transfers {

namespace {

// A name must stay one name inside `dir`: no separators (either kind, so a name is valid on
// every system the remote side may run), no drive colon, not "." or "..".
bool valid_file_name(std::string_view name) {
  if (name.empty() || name == "." || name == "..") return false;
  return name.find_first_of("/\\:") == std::string_view::npos;
}

// Streams the staged file into the new, exclusively created candidate and flushes it.
std::expected<void, std::string> copy_into(const std::string& staged, int to) {
  auto from = open_file(staged.c_str(), O_RDONLY);
  if (!from) return std::unexpected(from.error());
  std::vector<unsigned char> block(place_copy_block);
  while (true) {
    auto n = read_some(from->get(), block);
    if (!n) return std::unexpected(n.error());
    if (*n == 0) break;
    if (auto w = write_all(to, std::span(block).first(*n)); !w) return w;
  }
  from->reset();
  return platform::sync_file(to);
}

std::string finish(const std::string& staged, const std::string& dir, const std::string& final_path) {
  // The staged data was private; in the user's own folder the file gets the user's usual mode.
  (void)::chmod(final_path.c_str(), 0666 & ~platform::user_umask());
  // Make the new name durable before the only other name of the data goes away.
  (void)platform::sync_folder(dir);
  ::unlink(staged.c_str());
  return platform::lossy_utf8(final_path);
}

}  // namespace

NameParts split_name(std::string_view name) {
  auto dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return {std::string(name), std::nullopt};
  return {std::string(name.substr(0, dot)), std::string(name.substr(dot + 1))};
}

std::string candidate_name(const NameParts& parts, std::string_view name, int n) {
  if (n == 0) return std::string(name);
  std::string out = parts.stem + " (" + std::to_string(n) + ")";
  if (parts.extension) out += "." + *parts.extension;
  return out;
}

std::expected<std::string, std::string> place_file(const std::string& staged, const std::string& dir,
                                                   std::string_view name) {
  if (!valid_file_name(name)) return std::unexpected(std::string("Invalid file name"));
  if (name.find('\0') != std::string_view::npos) return std::unexpected(platform::os_error_text(EINVAL));
  NameParts parts = split_name(name);
  for (int n = 0; n <= max_name_number; ++n) {
    std::string candidate = join_path(dir, candidate_name(parts, name, n));
    // link(2) never replaces: EEXIST says the name is taken, and the data is not copied.
    if (::link(staged.c_str(), candidate.c_str()) == 0) return finish(staged, dir, candidate);
    if (errno == EEXIST) continue;
    // Another file system, or one without hard links: claim the name exclusively and copy.
    auto created = open_file(candidate.c_str(), O_WRONLY | O_CREAT | O_EXCL);
    if (!created) {
      if (errno == EEXIST) continue;
      return std::unexpected(created.error());
    }
    auto copied = copy_into(staged, created->get());
    created->reset();
    if (!copied) {
      ::unlink(candidate.c_str());
      return std::unexpected(copied.error());
    }
    return finish(staged, dir, candidate);
  }
  return std::unexpected(std::string("Too many files with that name"));
}

}  // namespace qel::transfers
