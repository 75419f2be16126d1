// Digests, checked path joins, folder creation and flushing.

#include "kovra/studio_package/package_files.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "kovra/base/sha256.hpp"

namespace kovra::studio_package {

std::string sha256_hex(std::string_view bytes) { return kovra::sha256_hex(bytes); }

// ".." would climb out of the base folder, and a NUL would cut the path short once it is passed on
// as a C string.
Result<void> check_component(std::string_view component) {
  if (component.empty()) return Error::coded(kInvalidInputCode, "empty path component");
  if (component == "." || component == "..") {
    return Error::coded(kInvalidInputCode, "path component may not be \".\" or \"..\"");
  }
  if (component.find('/') != std::string_view::npos || component.find('\0') != std::string_view::npos) {
    return Error::coded(kInvalidInputCode, "path component may not hold \"/\" or NUL");
  }
  return ok();
}

// Every segment is checked before it is appended, so the result stays under `base` by name.
// "core/core.js" is added as "core", then "core.js". An empty path, "/a", "a//b" and "a/" each
// yield an empty segment and are refused.
Result<std::filesystem::path> join_package_path(const std::filesystem::path& base, std::string_view relative) {
  std::filesystem::path out = base;
  std::size_t at = 0;
  while (true) {
    const std::size_t end = relative.find('/', at);
    const std::string_view segment = relative.substr(at, end == std::string_view::npos ? relative.npos : end - at);
    KOVRA_TRY_VOID(check_component(segment));
    out /= std::string(segment);
    if (end == std::string_view::npos) return out;
    at = end + 1;
  }
}

Result<void> make_folders(const std::filesystem::path& folder, mode_t mode) {
  struct stat st {};
  // `stat` follows links, so a link to a folder counts as that folder.
  if (::stat(folder.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return ok();
    return fd::os_error(ENOTDIR);
  }
  if (errno != ENOENT) return fd::os_error(errno);
  const auto parent = folder.parent_path();
  // Parents are made first. The recursion ends at a folder that exists, at an empty parent, or at
  // the root, which is its own parent.
  if (!parent.empty() && parent != folder) KOVRA_TRY_VOID(make_folders(parent, mode));
  // EEXIST is accepted because another process may have made the folder since the `stat` above.
  if (::mkdir(folder.c_str(), mode) != 0 && errno != EEXIST) return fd::os_error(errno);
  return ok();
}

Result<void> sync_file(int fd) {
  while (::fsync(fd) != 0) {
    if (errno != EINTR) return fd::os_error(errno);
  }
  return ok();
}

Result<void> close_written(Fd file) {
  // `release` gives up ownership first, so the destructor cannot close the same number again. An
  // interrupted close is not retried: on Linux the descriptor is already gone and its number may
  // be in use elsewhere.
  if (::close(file.release()) != 0 && errno != EINTR) return fd::os_error(errno);
  return ok();
}

}  // namespace kovra::studio_package
