#pragma once
// Data an uninstall kept in `.kept/<studio id>/` (its `data`, `backups` and `settings.json`):
// taken back by the next install of the same Studio id, and given back to the kept folder when
// that install fails after taking it, so it is never left only in a folder the start-up pass
// removes. The marker `.kept-origin` in the install folder (0600, the Studio id) says that the
// folder holds data taken from the kept folder and not committed yet.
//
// The two moves are tasks: their file work runs on the blocking pool, their rows in store jobs.

#include <array>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "kovra/base/async/task.hpp"
#include "kovra/base/result.hpp"
#include "kovra/runtime/services/runtime_services.hpp"

namespace kovra::runtime::studios {

inline constexpr std::string_view kKeptOriginMarker = ".kept-origin";
// The folders of an install an uninstall keeps and the next install takes back.
inline constexpr std::array<std::string_view, 2> kKeptFolders = {"data", "backups"};
inline constexpr std::string_view kPartialFileSuffix = ".partial";

// Moves the kept folder's settings (saved under `install_id`), `data` and `backups` into
// <root>/<install id>/ and removes the kept folder; nothing kept is success. A `data` or `backups`
// the install folder already has stays, and so does the kept one.
async::Task<Result<void>> restore_kept_data(std::shared_ptr<services::RuntimeServices> services,
                                            std::filesystem::path root, std::string studio_id, std::string install_id);

// The reverse, for an install folder that took kept data and was never committed: `data` and
// `backups` go back into the kept folder (made 0700), its `settings.json` is written from the
// settings row saved under `install_id` unless the kept folder still holds settings that read,
// and that row is deleted. A start that finds such a folder therefore never writes settings over
// kept ones.
async::Task<Result<void>> return_kept_data(std::shared_ptr<services::RuntimeServices> services,
                                           std::filesystem::path root, std::string studio_id, std::string install_id);

// For `data`, then `backups`: renamed from `from` into `to` when `from` holds it and `to` does not.
Result<void> move_kept_folders(const std::filesystem::path& from, const std::filesystem::path& to);

// The Studio id a marker in the install folder names, or none when there is no readable marker.
std::optional<std::string> kept_origin(const std::filesystem::path& install_dir);

// Writes `bytes` to `path` whole or not at all (mode 0600): into `path` with kPartialFileSuffix
// appended, then renamed over `path`; a link at the partial name is refused. A kill can leave the
// partial file, never a short `path`.
Result<void> write_private_file(const std::filesystem::path& path, std::string_view bytes);

}  // namespace kovra::runtime::studios
