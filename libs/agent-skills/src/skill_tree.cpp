// The tree steps of skill folders: reading a folder into a file map within the package limits,
// checking one written file, and auditing a written folder against its revision.

#include <algorithm>

#include <sys/stat.h>

#include "kovra/agent_skills/directory_handle.hpp"
#include "kovra/agent_skills/filesystem.hpp"
#include "kovra/base/base64.hpp"
#include "utf8.hpp"

namespace kovra::agent_skills::filesystem {

namespace {

using Entry = fd::DirectoryEntry;
using Kind = fd::EntryType;

// Whether some revision path lies below the folder `folder` (a relative path without a final '/').
bool declares_folder(const std::map<std::string, std::string>& files, const std::string& folder) {
  // The added slash keeps "docs" from matching "docs-old/a". The map is sorted, so if any path
  // lies below the folder, the first key not less than "docs/" is one of them.
  const std::string below = folder + "/";
  auto it = files.lower_bound(below);
  return it != files.end() && it->first.starts_with(below);
}

Result<void> read_file_entry(int dir, const Entry& entry, const std::string& path, FileMap& files,
                             std::uint64_t& total) {
  // Tested before the file is added, so the map can reach exactly kMaxPackageFiles entries and the
  // next file is refused unopened.
  if (files.size() >= kMaxPackageFiles) return Error::coded(kPackageTooLarge);
  KOVRA_TRY(handles::Fd file, handles::open_for_reading(dir, entry.name));
  // One byte past the remaining budget tells an oversized package without reading it whole.
  KOVRA_TRY(std::string bytes,
            fd::read_up_to(file.get(), static_cast<std::size_t>(kMaxPackageBytes - total) + 1));
  // With 10 bytes of budget left, at most 11 are read: a file of 10 fits, and an eleventh byte
  // pushes the total over the limit. The total never exceeds the limit after a success, so the
  // subtraction above cannot wrap.
  total += bytes.size();
  if (total > kMaxPackageBytes) return Error::coded(kPackageTooLarge);
  files[path] = std::move(bytes);
  return ok();
}

}  // namespace

// The prefix is empty or ends in "/". The map and total are shared by the whole recursion, so the
// limits cover the entire package; callers start with an empty map and 0.
Result<void> read_tree(int dir, const std::string& prefix, FileMap& files, std::uint64_t& total) {
  KOVRA_TRY(std::vector<Entry> entries, fd::list_directory(dir));
  for (const Entry& entry : entries) {
    if (!check_utf8(entry.name)) return Error::coded(kNonUtf8Path);
    // Anything named ".git" is skipped at every level, before it can count towards the limits or
    // fail a check.
    if (entry.name == ".git") continue;
    const std::string path = prefix + entry.name;
    KOVRA_TRY_VOID(safe_path(path));
    switch (entry.type) {
      case Kind::directory: {
        // The slashes in the path give the folder's depth. If the limit were 2, "a/b" with one
        // slash would be entered and "a/b/c" refused.
        if (static_cast<std::size_t>(std::count(path.begin(), path.end(), '/')) >= kMaxFolderSlashes)
          return Error::coded(kDirectoryDepth);
        KOVRA_TRY(handles::Fd folder, handles::open_directory(dir, entry.name));
        KOVRA_TRY_VOID(read_tree(folder.get(), path + "/", files, total));
        break;
      }
      case Kind::file:
        KOVRA_TRY_VOID(read_file_entry(dir, entry, path, files, total));
        break;
      case Kind::symlink:
        return Error::coded(kSymlink);
      case Kind::other:
        return Error::coded(kSpecialFile);
    }
  }
  return ok();
}

Result<void> verify_file(int dir, std::string_view name, std::string_view expected) {
  KOVRA_TRY(struct stat st, fd::status_at(dir, name));
  if (S_ISLNK(st.st_mode)) return Error::coded(kSymlink);
  // Refused before opening, so a pipe or device standing where a file belongs is never opened.
  if (!S_ISREG(st.st_mode)) return Error::coded(kSpecialFile);
  KOVRA_TRY(handles::Fd file, handles::open_for_reading(dir, name));
  // The name may have come to mean something else between the first check and the open, so the
  // kind is checked again on the handle that is actually read.
  KOVRA_TRY(struct stat opened, fd::status(file.get()));
  if (!S_ISREG(opened.st_mode)) return Error::coded(kSpecialFile);
  // One byte more than expected is enough to expose a longer file without reading all of it.
  KOVRA_TRY(std::string bytes, fd::read_up_to(file.get(), expected.size() + 1));
  if (bytes != expected) return Error::coded(kContentChanged);
  return ok();
}

// Starts from what is on disk and looks each entry up in the revision. Unlike read_tree it makes
// no exception for ".git", which counts as undeclared unless the revision has it.
Result<void> audit_tree(int dir, const std::string& prefix, const std::map<std::string, std::string>& files) {
  KOVRA_TRY(std::vector<Entry> entries, fd::list_directory(dir));
  for (const Entry& entry : entries) {
    if (!check_utf8(entry.name)) return Error::coded(kNonUtf8Path);
    const std::string path = prefix + entry.name;
    switch (entry.type) {
      case Kind::directory: {
        // A folder is legitimate only if a declared file lies below it, so even an empty extra
        // folder is refused.
        if (!declares_folder(files, path)) return Error::coded(kUndeclaredResource);
        KOVRA_TRY(handles::Fd folder, handles::open_directory(dir, entry.name));
        KOVRA_TRY_VOID(audit_tree(folder.get(), path + "/", files));
        break;
      }
      case Kind::file: {
        auto it = files.find(path);
        if (it == files.end()) return Error::coded(kUndeclaredResource);
        // The revision keeps file contents as base64, while the disk holds the plain bytes, so the
        // text is decoded before the comparison.
        KOVRA_TRY(std::string expected, base64::decode_strict(it->second));
        KOVRA_TRY_VOID(verify_file(dir, entry.name, expected));
        break;
      }
      case Kind::symlink:
        return Error::coded(kSymlink);
      case Kind::other:
        return Error::coded(kSpecialFile);
    }
  }
  return ok();
}

}  // namespace kovra::agent_skills::filesystem
