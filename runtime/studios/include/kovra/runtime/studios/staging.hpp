#pragma once
// The private folders Studio work stages packages in, and their removal.

#include <filesystem>
#include <string_view>

#include "kovra/base/result.hpp"

namespace kovra::runtime::studios {

struct StudioService;

// Makes `dir` when absent (0777 before the umask), then makes it a folder only its owner reaches
// (0700). Something that is not a folder there, a symbolic link included, is refused.
Result<void> ensure_private_dir(const std::filesystem::path& dir);

// Removes the folder with everything in it; a folder already gone is fine, any other failure is
// logged as "studio_cleanup_deferred" and otherwise ignored.
void remove_dir_best_effort(const std::filesystem::path& dir);

// A new plan's staging folder `name` (file-<plan> or github-<plan>): the Studios root, `.staging`
// in it and the plan's own folder, each private but the root.
Result<std::filesystem::path> make_plan_staging(const StudioService& service, std::string_view name);

}  // namespace kovra::runtime::studios
