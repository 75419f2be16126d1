// Canonical folders, their identities and new project folders.

#include "kovra/runtime/projects/project_folders.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>

#include "kovra/base/fd.hpp"
#include "kovra/base/utf8_check.hpp"
#include "kovra/runtime/rpc/envelope.hpp"
#include "kovra/tools_files/workspace.hpp"

namespace kovra::runtime::projects {

Result<std::string> folder_identity(std::string_view path) {
  // Checked before the path reaches a system call: "a\0b" would be read there as "a".
  if (path.find('\0') != std::string_view::npos) return rpc::service_error("project_folder_unavailable");
  auto canonical = tools_files::identity::canonical_directory_path(path);
  if (!canonical) return rpc::service_error("project_folder_unavailable");
  // The identity is read only to prove that it can be read; the value is dropped and the answer is
  // the path alone.
  if (!tools_files::identity::directory_identity(*canonical)) return rpc::service_error("project_identity_unreadable");
  if (!unicode::scan_utf8(*canonical).valid) return rpc::service_error("project_folder_name_invalid");
  return canonical;
}

Result<json::Value> read_identity(std::string_view path) {
  auto identity = tools_files::identity::directory_identity(path);
  // Whatever the cause, the caller sees this one service error.
  if (!identity) return rpc::service_error("project_identity_unreadable");
  return identity;
}

FolderMade create_folder(std::string_view parent, std::string_view name) {
  FolderMade out;
  // Both names are checked before anything is opened, so this failure leaves the disk untouched.
  if (parent.find('\0') != std::string_view::npos || name.find('\0') != std::string_view::npos) {
    out.identity = Error::coded("io", std::strerror(EINVAL));
    return out;
  }
  // A string view need not end in NUL, which the C calls below rely on, hence the copies.
  const std::string parent_text(parent);
  const std::string name_text(name);
  // The handle fixes the parent: if its path is renamed or replaced from here on, the folder is
  // still made and opened beneath the directory opened here.
  Fd held(::open(parent_text.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (held.get() < 0) {
    out.identity = Error::coded("io", std::strerror(errno));
    return out;
  }
  // An entry that already has this name makes the call fail, so an existing folder is never taken
  // over as the new one. The process's umask narrows the mode 0777.
  if (::mkdirat(held.get(), name_text.c_str(), 0777) != 0) {
    out.identity = rpc::service_error("project_folder_create_failed");
    return out;
  }
  // Set before the steps that can still fail: if the open or the identity read goes wrong, the
  // caller gets an error together with `exists` true, and the folder is not removed.
  out.exists = true;
  // The folder was made a moment ago beneath this handle: a link put in its place is not followed.
  Fd made(::openat(held.get(), name_text.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (made.get() < 0) {
    out.identity = Error::coded("io", std::strerror(errno));
    return out;
  }
  auto identity = tools_files::identity::held_directory_identity(made.get());
  if (!identity) {
    out.identity = std::move(identity).error();
    return out;
  }
  out.identity = std::move(*identity);
  return out;
}

// The project's folder must still be the one it recorded: same canonical path, same identity.
Result<void> check_folder_identity(const json::Value& project) {
  const auto* root = project.as_object().if_contains("root");
  if (root == nullptr || !root->is_string()) return rpc::service_error("project_folder_missing");
  const std::string path(root->get_string());
  auto canonical = tools_files::identity::canonical_directory_path(path);
  if (!canonical) return rpc::service_error("project_folder_unavailable");
  // Catches a path that now leads elsewhere: if the recorded /a/p has become a link to /b/p, the
  // canonical path is /b/p and the project counts as moved.
  if (*canonical != path) return Error::coded("run_start_refused", kProjectMoved);
  auto identity = tools_files::identity::directory_identity(path);
  if (!identity) return rpc::service_error("project_identity_unreadable");
  const auto* recorded = project.as_object().if_contains("directory_identity");
  // Catches another folder at the same path, such as one deleted and made again with a new inode.
  // A project with no recorded identity is refused in the same way.
  if (recorded == nullptr || *recorded != *identity) return Error::coded("run_start_refused", kProjectMoved);
  return ok();
}

}  // namespace kovra::runtime::projects
