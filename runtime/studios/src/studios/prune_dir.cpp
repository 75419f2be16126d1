// Pruning a folder to a keep list.

#include "kovra/runtime/studios/prune_dir.hpp"

#include <algorithm>
#include <string_view>

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include "kovra/runtime/studios/studio_paths.hpp"

namespace kovra::runtime::studios {
namespace {

std::string_view without_suffix(std::string_view name) {
  if (name.ends_with(kPackageSuffix)) name.remove_suffix(kPackageSuffix.size());
  return name;
}

}  // namespace

void prune_dir_except(const std::filesystem::path& dir, std::span<const std::string> keep) {
  DIR* listing = ::opendir(dir.c_str());
  if (listing == nullptr) return;
  const int fd = ::dirfd(listing);
  while (const dirent* entry = ::readdir(listing)) {
    const std::string_view raw(entry->d_name);
    if (raw == "." || raw == "..") continue;
    const std::string name = displayed_text(raw);
    if (std::find(keep.begin(), keep.end(), without_suffix(name)) != keep.end()) continue;
    // A folder fails to unlink and stays, as it should.
    (void)::unlinkat(fd, entry->d_name, 0);
  }
  ::closedir(listing);
}

}  // namespace kovra::runtime::studios
