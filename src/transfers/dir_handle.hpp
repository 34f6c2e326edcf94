#pragma once
// An open folder listing that closes itself.

#include <dirent.h>

#include <memory>

namespace qel::transfers {

struct CloseDir {
  void operator()(DIR* d) const { ::closedir(d); }
};
using DirHandle = std::unique_ptr<DIR, CloseDir>;

}  // namespace qel::transfers
