// The walk of a Studio folder that decides what a package holds.

#include <fcntl.h>

#include <algorithm>
#include <cerrno>

#include "kovra/base/fd.hpp"
#include "kovra/base/utf8_check.hpp"
#include "kovra/studio_contract/package_paths.hpp"
#include "kovra/studio_package/package_errors.hpp"
#include "kovra/studio_package/packing.hpp"

namespace kovra::studio_package {
namespace {

// Sorts the entries of a Studio folder into files to pack and hidden names left out, stopping at
// the first entry that is not allowed. collect_files works out the package path prefix of the
// starting folder, and walk extends it on the way down. Both fill the caller's two containers, and
// what was added before a failure stays in them.
Result<void> walk(const std::filesystem::path& folder, const std::string& prefix, FileMap& files,
                  std::vector<std::string>& skipped) {
  Fd dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dir.valid()) return fd::os_error(errno);
  KOVRA_TRY(auto entries, fd::list_directory(dir.get()));
  // Sorting keeps `skipped`, and the choice of which bad entry is reported first, independent of
  // the order the file system lists names in.
  std::sort(entries.begin(), entries.end(),
            [](const fd::DirectoryEntry& a, const fd::DirectoryEntry& b) { return a.name < b.name; });
  for (const auto& entry : entries) {
    // The name must be text before anything else is said about it, hidden or not.
    if (!unicode::scan_utf8(entry.name).valid) return refused("Tên file không phải UTF-8.");
    const std::string relative = prefix + entry.name;
    // This comes before the switch on the type, so a hidden link is skipped rather than refused,
    // and a hidden folder adds one name without its contents.
    if (entry.name.front() == '.') {
      skipped.push_back(relative);
      continue;
    }
    const auto path = folder / entry.name;
    switch (entry.type) {
      case fd::EntryType::directory:
        // The slash turns the folder's path into the prefix of its children: "ui" becomes "ui/",
        // and a file in it "ui/index.html".
        KOVRA_TRY_VOID(walk(path, relative + "/", files, skipped));
        break;
      case fd::EntryType::file:
        if (!studio_contract::is_valid_relative_path(relative)) {
          return refused("Tên file không hợp lệ cho gói Studio: " + relative);
        }
        files.emplace(relative, path);
        break;
      case fd::EntryType::symlink:
        return refused("Studio không được chứa liên kết tượng trưng: " + relative);
      case fd::EntryType::other:
        break;  // sockets, pipes and devices are no part of a Studio
    }
  }
  return ok();
}

}  // namespace

Result<void> collect_files(const std::filesystem::path& root, const std::filesystem::path& folder,
                           FileMap& files, std::vector<std::string>& skipped) {
  std::string prefix;
  // The comparison works on the path text alone and does not touch the disk. With root /s, folder
  // /s/ui/img gives the prefix "ui/img/"; the root itself gives ".", which is dropped, leaving the
  // prefix empty.
  const auto below = folder.lexically_relative(root);
  for (const auto& part : below) {
    const std::string text = part.string();
    if (text.empty() || text == ".") continue;
    prefix += text + "/";
  }
  return walk(folder, prefix, files, skipped);
}

}  // namespace kovra::studio_package
