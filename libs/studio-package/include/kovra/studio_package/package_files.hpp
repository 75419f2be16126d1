#pragma once
// The file-level helpers every reader and writer of packages shares: the digest text, the one
// way a package path becomes a path on disk, and the folders and files a package creates.

#include <filesystem>
#include <string>
#include <string_view>

#include "kovra/base/fd.hpp"
#include "kovra/base/result.hpp"

namespace kovra::studio_package {

// The code of a path component that must never reach the file system.
inline constexpr std::string_view kInvalidInputCode = "invalid_input";

// SHA-256 of the bytes as 64 lowercase hexadecimal characters.
std::string sha256_hex(std::string_view bytes);

// One component of a path built from text: refused with kInvalidInputCode when it is empty, ".",
// "..", or holds "/" or NUL, so no text can climb out of or reshape the folder it names a file in.
Result<void> check_component(std::string_view component);

// `base` joined with each "/"-separated segment of `relative`, every segment checked.
Result<std::filesystem::path> join_package_path(const std::filesystem::path& base, std::string_view relative);

// Creates `folder` and its missing parents with the given permission bits (before the umask).
// An existing folder is fine; an existing non-folder fails with the system error.
Result<void> make_folders(const std::filesystem::path& folder, mode_t mode);

// Forces a file's data to stable storage, repeating an interrupted flush.
Result<void> sync_file(int fd);

// Closes a file written to, reporting a failure of the close itself.
Result<void> close_written(Fd file);

}  // namespace kovra::studio_package
