#pragma once
// The folders runs work in: a task folder of its own for a run that has no project and whose
// grant names no folder, made again before a run when it went missing, removed after a run that
// left it empty, and the opening of a run's workspace with its project's folder identity check.
//
// A task folder's name comes from the person's prompt, so it is accepted only as one plain name
// directly inside the files directory, and every folder made here is private to the user (0700).

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "kovra/base/json.hpp"
#include "kovra/base/result.hpp"
#include "kovra/runtime/protocol/permissions.hpp"
#include "kovra/tools_files/workspace.hpp"

namespace kovra::runtime::run_host {

// Gives the run `folder` (which must be a plain name directly inside `files_directory`) when the
// run has no project, the grant is not full access and names no folder. Answers the canonical
// path given to the grant, or none; a failure is logged and leaves the grant as it was.
std::optional<std::string> assign_fresh_folder(protocol::Permissions& grant, const json::Value& project,
                                               const std::optional<std::filesystem::path>& folder,
                                               const std::filesystem::path& files_directory);

// Makes the grant's task folder again when it is directly inside `files_directory` and nothing is
// there. Never fails: a folder that cannot be made shows up as the workspace's opening failure.
void ensure_workspace_folder(const protocol::Permissions& grant, const json::Value& project,
                             const std::filesystem::path& files_directory);

// Removes the task folder after its run when it is directly inside `files_directory` and empty.
void remove_empty_workspace_folder(const std::optional<std::string>& workspace,
                                   const std::filesystem::path& files_directory);

// The run's workspace, none when the grant names no folder; a project's folder must still be the
// one it recorded.
Result<std::optional<tools_files::Workspace>> open_workspace(const protocol::Permissions& grant,
                                                             const json::Value& project);

// One folder name: not empty, not "." or "..", without "/" or NUL.
bool is_plain_folder_name(std::string_view name);

}  // namespace kovra::runtime::run_host
