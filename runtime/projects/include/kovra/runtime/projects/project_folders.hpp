#pragma once
// The file-system side of projects: a folder's canonical path and identity, and a new project
// folder made beneath its open parent, never through a joined path.

#include <string>
#include <string_view>

#include "kovra/base/json.hpp"
#include "kovra/base/result.hpp"

namespace kovra::runtime::projects {

inline constexpr std::string_view kProjectMoved =
    "Thư mục dự án đã di chuyển hoặc bị thay thế. Chọn lại thư mục trong Dự án.";

// The project's folder must still be the one it recorded: same canonical path, same identity.
Result<void> check_folder_identity(const json::Value& project);

// The canonical path of an existing, readable folder whose path is UTF-8; a path holding NUL
// resolves to nothing, as C calls would cut it and name another folder.
Result<std::string> folder_identity(std::string_view path);

// {device, inode} of the folder, read from an open handle; `project_identity_unreadable` otherwise.
Result<json::Value> read_identity(std::string_view path);

// The outcome of making a project folder: its identity, or the failure and whether the folder
// exists afterwards (the request's record depends on it).
struct FolderMade {
  Result<json::Value> identity = json::Value(nullptr);
  bool exists = false;
};

// Makes `name` (one plain component) beneath the open `parent` and reads its identity from a
// handle opened beneath the parent too.
FolderMade create_folder(std::string_view parent, std::string_view name);

}  // namespace kovra::runtime::projects
