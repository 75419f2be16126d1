#pragma once
// Where a run's active skills are written for the tools and processes that read them: the folder
// "skill-runtime" beside the state database file.

#include <filesystem>
#include <optional>

namespace kovra::runtime::store {

// None when the database has no file path, or one that does not read as UTF-8.
std::optional<std::filesystem::path> skill_runtime_root(const std::filesystem::path& database);

}  // namespace kovra::runtime::store
