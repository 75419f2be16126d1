#pragma once
// The directory tree a task may reach through the files tool: a root and a working directory
// inside it, both held open. Every file operation opens its path beneath one of these handles.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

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

  static Result<Workspace> open_with_directory(std::string_view root, bool full_access,
                                               std::optional<std::string_view> working_directory);

  Result<void> verify_working_directory(const json::Value& expected) const;

  // The shell worker configuration for `command` run in the working directory (shell_config.hpp).
  Result<WorkerConfig> shell_config(std::string_view command, bool sandbox, bool network) const;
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

// All bytes of a file of at most 2,000,000 bytes; the handle is closed.
Result<std::string> read_whole_file(Fd fd);

std::optional<std::string> path_alias(std::string_view written, std::string_view canonical);

// JSON equality with numbers compared by value (5, 5u and 5.0 are equal).
bool equal_by_value(const json::Value& a, const json::Value& b);

}  // namespace kovra::tools_files
