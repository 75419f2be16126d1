// Task folders and run workspaces.

#include "kovra/runtime/run_host/workspace_folders.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include <sys/stat.h>

#include "kovra/base/fd.hpp"
#include "kovra/base/unicode.hpp"
#include "kovra/runtime/logging/runtime_log.hpp"

namespace kovra::runtime::run_host {

namespace {

constexpr mode_t kFolderMode = 0700;
constexpr std::string_view kFolderCode = "workspace_folder";

// The folder directly inside `files_directory` that `path` names, when it does.
std::optional<std::string> task_folder_name(const std::filesystem::path& path,
                                            const std::filesystem::path& files_directory) {
  if (!path.has_filename()) return std::nullopt;
  const std::string name = path.filename().string();
  if (!is_plain_folder_name(name)) return std::nullopt;
  const auto parent = path.parent_path();
  if (parent.native() != files_directory.native() &&
      parent.lexically_normal() != files_directory.lexically_normal()) {
    return std::nullopt;
  }
  return name;
}

// Makes `folder` and its missing parents, each 0700.
Result<void> make_folders(const std::filesystem::path& folder) {
  std::filesystem::path at;
  for (const auto& part : folder) {
    at /= part;
    if (::mkdir(at.c_str(), kFolderMode) != 0 && errno != EEXIST) {
      return Error::coded(kFolderCode, fd::error_text("create folder", errno));
    }
  }
  return ok();
}

// Makes the one folder `name` inside `parent`, never following a link in its place.
Result<void> make_child(const std::filesystem::path& parent, const std::string& name, bool may_exist) {
  const int dir = ::open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir < 0) return Error::coded(kFolderCode, fd::error_text("open files directory", errno));
  Result<void> out = ok();
  if (::mkdirat(dir, name.c_str(), kFolderMode) != 0) {
    const int err = errno;
    struct stat st {};
    if (!may_exist || err != EEXIST) {
      out = Error::coded(kFolderCode, fd::error_text("create folder", err));
    } else if (::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISDIR(st.st_mode)) {
      out = Error::coded("workspace_folder", "task folder is not a folder");
    }
  }
  ::close(dir);
  return out;
}

void warn(std::string_view message, const Error& error) {
  json::Object fields;
  fields.emplace("message", message);
  fields.emplace("error", error.message);
  logging::event(logging::Level::warn, std::move(fields));
}

Result<std::string> create_task_folder(const std::filesystem::path& folder, const std::string& name) {
  KOVRA_TRY_VOID(make_folders(folder.parent_path()));
  KOVRA_TRY_VOID(make_child(folder.parent_path(), name, true));
  if (!unicode::is_valid_utf8(folder.native())) return Error::coded("workspace_folder", "folder name");
  return tools_files::identity::canonical_directory_path(folder.native());
}

bool has_project(const json::Value& project) { return !project.is_null(); }

}  // namespace

bool is_plain_folder_name(std::string_view name) {
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string_view::npos &&
         name.find('\0') == std::string_view::npos;
}

std::optional<std::string> assign_fresh_folder(protocol::Permissions& grant, const json::Value& project,
                                               const std::optional<std::filesystem::path>& folder,
                                               const std::filesystem::path& files_directory) {
  if (!folder || has_project(project) || grant.mode == protocol::PermissionMode::full_access || grant.workspace ||
      grant.working_directory) {
    return std::nullopt;
  }
  const auto name = task_folder_name(*folder, files_directory);
  if (!name) {
    warn("task folder outside the files directory", Error::coded("workspace_folder", "folder name"));
    return std::nullopt;
  }
  auto canonical = create_task_folder(*folder, *name);
  if (!canonical) {
    warn("task folder not created", canonical.error());
    return std::nullopt;
  }
  grant.workspace = *canonical;
  grant.working_directory = *canonical;
  if (grant.mode != protocol::PermissionMode::read_only && grant.shell == protocol::ShellAccess::disabled) {
    grant.shell = protocol::ShellAccess::sandbox;
  }
  return std::move(canonical).value();
}

void ensure_workspace_folder(const protocol::Permissions& grant, const json::Value& project,
                             const std::filesystem::path& files_directory) {
  if (has_project(project) || !grant.workspace) return;
  const std::filesystem::path path(*grant.workspace);
  const auto name = task_folder_name(path, files_directory);
  if (!name) return;
  struct stat st {};
  if (::lstat(path.c_str(), &st) == 0 || errno != ENOENT) return;
  (void)make_child(path.parent_path(), *name, false);
}

void remove_empty_workspace_folder(const std::optional<std::string>& workspace,
                                   const std::filesystem::path& files_directory) {
  if (!workspace) return;
  const std::filesystem::path path(*workspace);
  const auto name = task_folder_name(path, files_directory);
  if (!name) return;
  const int dir = ::open(path.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir < 0) return;
  (void)::unlinkat(dir, name->c_str(), AT_REMOVEDIR);  // refuses a folder with content
  ::close(dir);
}

Result<std::optional<tools_files::Workspace>> open_workspace(const protocol::Permissions& grant,
                                                             const json::Value& project) {
  using Out = std::optional<tools_files::Workspace>;
  if (!grant.workspace) return Out();
  std::optional<std::string_view> working;
  if (grant.working_directory) working = *grant.working_directory;
  KOVRA_TRY(auto workspace, tools_files::Workspace::open_with_directory(
                                *grant.workspace, grant.mode == protocol::PermissionMode::full_access, working));
  if (!project.is_null()) {
    const json::Value* identity =
        project.is_object() ? project.get_object().if_contains("directory_identity") : nullptr;
    KOVRA_TRY_VOID(workspace.verify_working_directory(identity != nullptr ? *identity : json::Value(nullptr)));
  }
  return Out(std::move(workspace));
}

}  // namespace kovra::runtime::run_host
