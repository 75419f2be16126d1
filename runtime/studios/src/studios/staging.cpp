// Private staging folders.

#include "kovra/runtime/studios/staging.hpp"

#include <cerrno>
#include <string>
#include <system_error>

#include <sys/stat.h>

#include "kovra/base/fd.hpp"
#include "kovra/runtime/logging/runtime_log.hpp"
#include "kovra/runtime/studios/studio_paths.hpp"
#include "kovra/runtime/studios/studio_service.hpp"

namespace kovra::runtime::studios {

// Creates staging folders with mode 0700 and removes folders without failing the caller. A folder
// already there is accepted and its mode corrected, but a link or a file in its place is refused,
// since `lstat` does not follow the link. `make_plan_staging` applies this to the staging root
// first and then to the plan's own folder, because `mkdir` makes one level at a time.
Result<void> ensure_private_dir(const std::filesystem::path& dir) {
  if (::mkdir(dir.c_str(), 0777) != 0 && errno != EEXIST) {
    return Error::coded("io", fd::error_text(dir.string(), errno));
  }
  struct stat info {};
  if (::lstat(dir.c_str(), &info) != 0) return Error::coded("io", fd::error_text(dir.string(), errno));
  if (!S_ISDIR(info.st_mode)) return Error::coded("io", fd::error_text(dir.string(), ENOTDIR));
  if ((info.st_mode & 07777) != 0700 && ::chmod(dir.c_str(), 0700) != 0) {
    return Error::coded("io", fd::error_text(dir.string(), errno));
  }
  return {};
}

// Returns nothing, so a cleanup that fails cannot change the caller's result; it leaves a warning
// with the path in the log.
void remove_dir_best_effort(const std::filesystem::path& dir) {
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
  if (!ec || ec == std::errc::no_such_file_or_directory) return;
  logging::event(logging::Level::warn, json::Object{{"event", "studio_cleanup_deferred"},
                                                    {"path", dir.string()},
                                                    {"error", ec.message()}});
}

// A staging folder that already exists under this name is reused with whatever it holds.
Result<std::filesystem::path> make_plan_staging(const StudioService& service, std::string_view name) {
  std::error_code ec;
  std::filesystem::create_directories(service.root, ec);
  if (ec) return Error::coded("io", fd::error_text(service.root.string(), ec));
  KOVRA_TRY_VOID(ensure_private_dir(staging_root(service)));
  KOVRA_TRY(auto staging, staging_dir(service, name));
  KOVRA_TRY_VOID(ensure_private_dir(staging));
  return staging;
}

}  // namespace kovra::runtime::studios
