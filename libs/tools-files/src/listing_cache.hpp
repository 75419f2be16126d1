#pragma once
// Sorted directory listings for `list`, kept for large directories between pages. A listing is
// reused only while the directory's status is exactly what it was when the listing was read, and
// only when the directory had not changed for two seconds before that read: any later change then
// moves its modification time, so a reused listing is never stale. Without this a walk through a
// directory of N entries page by page would read and sort it N/200 times.

#include <memory>
#include <string>
#include <vector>

#include "kovra/base/result.hpp"

namespace kovra::tools_files::listing {

struct Row {
  std::string name;  // as shown (ill-formed bytes replaced)
  bool directory = false;
  bool symlink = false;
};

// Entries kept in the cache only above this count; smaller directories are read on every page.
inline constexpr std::size_t kCachedFrom = 2000;

// The directory's entries in list order, staging files left out.
Result<std::shared_ptr<const std::vector<Row>>> sorted(int dir);

}  // namespace kovra::tools_files::listing
