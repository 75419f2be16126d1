#pragma once
// The two last steps of an installation: the commit, which moves the unpacked package into the
// install's folder and writes the install's row in one transaction, and keeping the package file
// as a release the person can go back to. A failed commit fails the installation; a release that
// could not be kept does not (the caller logs it). Callers hold the service's install lock; file
// work runs on the blocking pool and the rows are written in store jobs.

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "kovra/agent_skills/records.hpp"
#include "kovra/base/async/task.hpp"
#include "kovra/base/json.hpp"
#include "kovra/base/result.hpp"
#include "kovra/runtime/services/runtime_services.hpp"
#include "kovra/runtime/studios/release_registry.hpp"
#include "kovra/studio_package/reading.hpp"

namespace kovra::runtime::studios {

struct StudioService;

// The release size budget: files past it are deleted, the newest row's never.
inline constexpr std::uintmax_t kReleaseBudget = 2147483648;

// Moves `unpacked` to <install>/packages/<digest> and, in one transaction, writes the row (a new
// one for a Studio not installed yet, else the existing install's row updated in place, its
// `installed_at` kept) and registers the Studio's `skills`.
// `source` none keeps the replaced install's source, or {"kind":"file"} for a first install. A
// failure inside the transaction leaves the previous row and removes the new package folder.
// Answers the installed Studio's desktop view.
async::Task<Result<json::Value>> commit_install(std::shared_ptr<StudioService> service,
                                                std::shared_ptr<services::RuntimeServices> services,
                                                std::shared_ptr<const studio_package::UnpackedPackage> package,
                                                std::filesystem::path unpacked, std::string install_id,
                                                std::vector<agent_skills::SkillRevision> skills,
                                                std::optional<json::Value> source);

// Keeps `package_file` as <install>/releases/<digest>.qxstudio (moved when it can be, else copied
// through a `.partial`), records the release with the levels its SQLite stores are at now and the
// backups the installation `taken`, trims the folder to the rows kept and then to the size budget.
async::Task<Result<void>> keep_release(std::shared_ptr<StudioService> service,
                                       std::shared_ptr<services::RuntimeServices> services, std::string install_id,
                                       std::shared_ptr<const studio_package::UnpackedPackage> package,
                                       std::filesystem::path package_file, std::vector<Taken> taken);

// The files the size budget deletes from `releases` (newest first, one entry per digest): once the
// running total of the files found exceeds the budget, every file but the newest row's.
std::vector<std::filesystem::path> over_budget(const std::filesystem::path& releases,
                                               const std::vector<std::string>& digests_newest_first,
                                               std::uintmax_t budget = kReleaseBudget);

}  // namespace kovra::runtime::studios
