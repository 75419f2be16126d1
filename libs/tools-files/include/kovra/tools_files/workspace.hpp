#pragma once
// The directory tree a task may reach through the files tool: a root and a working directory
// inside it, both held open. Every file operation opens its path beneath one of these handles.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kovra/base/json.hpp"
#include "kovra/base/result.hpp"
#include "kovra/tools_files/fd.hpp"

namespace kovra::tools_files {

namespace text {
inline constexpr std::string_view kChooseProject = "Chọn một thư mục dự án cụ thể.";
inline constexpr std::string_view kWorkingOutside = "Working directory outside file grant";
inline constexpr std::string_view kIdentityChanged = "Working directory identity changed; select the folder again.";
inline constexpr std::string_view kExpectedDirectory = "Expected a directory";
inline constexpr std::string_view kPathOutside = "Đường dẫn phải nằm trong dự án.";
inline constexpr std::string_view kNotRegular = "Chỉ đọc file thường; không đọc thiết bị hoặc pipe.";
inline constexpr std::string_view kFileTooLarge = "File vượt giới hạn.";
}  // namespace text

inline constexpr std::size_t kWholeFileLimit = 2'000'000;

struct WorkerConfig;  // shell_config.hpp

struct Workspace {
  std::string root;               // canonical, bytes
  std::string working_directory;  // canonical; root or below it
  std::optional<std::string> root_alias;
  std::optional<std::string> working_alias;
  Fd root_handle;
  Fd working_handle;
  bool full_access = false;
  // Folders beneath the root that the tool never enters (the runtime's own data folder), as
  // canonical paths: whatever path leads into one, through a link or `..`, is refused as outside
  // the workspace.
  std::vector<std::string> withheld;

  static Result<Workspace> open_with_directory(std::string_view root, bool full_access,
                                               std::optional<std::string_view> working_directory);

  Result<void> verify_working_directory(const json::Value& expected) const;

  // The shell worker configuration for `command` run in the working directory (shell_config.hpp).
  Result<WorkerConfig> shell_config(std::string_view command, bool sandbox, bool network) const;

  // Withholds `folder` when the root holds it or is it. A root inside the folder keeps its own
  // tree, as the sandboxed shell mounts such a workspace again inside the folder's mask: nothing
  // else of the folder can be reached beneath that root.
  void withhold(std::string_view folder);
};

namespace identity {
Result<json::Value> directory_identity(std::string_view path);
Result<json::Value> held_directory_identity(int fd);
Result<std::string> canonical_directory_path(std::string_view path);
}  // namespace identity

// SHA-256 of the bytes, 64 lowercase hexadecimal digits.
std::string hash(std::string_view bytes);

// The path text to open beneath a handle, or the refusal.
Result<std::string> check_relative_path(bool full_access, std::string_view path);

struct OpenFile {
  Fd fd;
  std::uint64_t size = 0;
};

// A regular file beneath the workspace's root handle (the base handle of a call workspace),
// opened without blocking on a FIFO or a device.
Result<OpenFile> open_regular_file(const Workspace& workspace, std::string_view path);

// Refuses a call's path (relative, through the path rule) as outside the workspace when it leads
// into a withheld folder: the path itself, or for a path not there yet the nearest folder on it
// that is. Every operation still judges what it opens; this gives every operation the one answer
// before anything is done.
Result<void> check_reachable(const Workspace& call, std::string_view path);

// A folder beneath the workspace's root handle, refused as outside the workspace when withheld.
Result<Fd> open_folder(const Workspace& workspace, std::string_view path);

// Refuses, as a path outside the workspace is refused, the file or folder `fd` holds when it is a
// withheld folder or lies in one (also when where it lies cannot be read).
Result<void> refuse_withheld(const Workspace& workspace, const Fd& fd);

// All bytes of a file of at most 2,000,000 bytes; the handle is closed.
Result<std::string> read_whole_file(Fd fd);

std::optional<std::string> path_alias(std::string_view written, std::string_view canonical);

// JSON equality with numbers compared by value (5, 5u and 5.0 are equal).
bool equal_by_value(const json::Value& a, const json::Value& b);

}  // namespace kovra::tools_files
