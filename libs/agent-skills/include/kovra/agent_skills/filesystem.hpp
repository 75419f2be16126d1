#pragma once
// Skills on disk: the per-run folders a run's active skills are written into as read-only files
// for the run's processes, and the tree steps shared by reading and writing skill folders. Every
// entry is reached through its folder's open handle; symbolic links and special files are refused.

#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "kovra/agent_skills/package.hpp"
#include "kovra/agent_skills/records.hpp"
#include "kovra/base/result.hpp"

namespace kovra::agent_skills::filesystem {

inline constexpr std::string_view kNonUtf8Path = "skill_non_utf8_path";
inline constexpr std::string_view kDirectoryDepth = "skill_directory_depth";
inline constexpr std::string_view kSymlink = "skill_symlink";
inline constexpr std::string_view kSpecialFile = "skill_special_file";
inline constexpr std::string_view kContentChanged = "skill_materialized_content_changed";
inline constexpr std::string_view kUndeclaredResource = "skill_materialized_undeclared_resource";
inline constexpr std::string_view kDirectoryNameMismatch = "skill_directory_name_mismatch";
inline constexpr std::string_view kProjectDirectoryUnsafe = "skill_project_directory_unsafe";

// A folder's relative path holds fewer slashes than this.
inline constexpr std::size_t kMaxFolderSlashes = 15;

// Relative path -> bytes.
using FileMap = PackageFiles;

// Reads the skill folder at `path` into a revision of `source`:`key` whose revision is its content
// hash; the folder's own name must be the skill's name (in NFKC form).
Result<SkillRevision> import(const std::filesystem::path& path, std::string_view source, std::string_view key);

// The skills of a project folder (open as `project`): every folder directly inside .agents/skills
// that holds a SKILL.md, keyed by its folder name, sorted by id. One bad skill fails the whole list.
Result<std::vector<SkillRevision>> discover_project(int project, std::string_view source);

// The run's folder under the skill-runtime root: the SHA-256 of the run id as 64 lower-case hex
// digits. Touches nothing on disk.
std::filesystem::path run_directory(const std::filesystem::path& root, std::string_view run_id);

// Checks the revision, writes its files read-only into `run_folder`/<content_hash> or checks the
// ones already there, and audits that folder; returns its path.
Result<std::filesystem::path> materialize(const SkillRevision& revision, const std::filesystem::path& run_folder);

// Removes the run's folder under the root; a missing root or folder is nothing to clean.
Result<void> cleanup_run(const std::filesystem::path& root, std::string_view run_id);

// Reads every file below the folder `dir` into `files` under `prefix` + its relative path, adding
// their sizes to `total`, within the package limits. Entries named ".git" are passed over.
Result<void> read_tree(int dir, const std::string& prefix, FileMap& files, std::uint64_t& total);

// Checks that the entry `name` of `dir` is a regular file holding exactly `expected`.
Result<void> verify_file(int dir, std::string_view name, std::string_view expected);

// Checks that the folder `dir` holds exactly the revision files under `prefix` (path -> base64
// text), with their bytes, and no other file or folder.
Result<void> audit_tree(int dir, const std::string& prefix, const std::map<std::string, std::string>& files);

}  // namespace kovra::agent_skills::filesystem
