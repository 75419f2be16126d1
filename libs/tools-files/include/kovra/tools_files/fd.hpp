#pragma once
// Descriptors and the confined opens every file operation goes through. A path is always opened
// beneath a directory descriptor by the kernel (openat2 with RESOLVE_BENEATH), so neither `..`
// nor a symbolic link can take it out of that directory, whatever the path's bytes are.

#include <sys/stat.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "kovra/base/fd.hpp"
#include "kovra/base/result.hpp"

namespace kovra::tools_files {

using Fd = ::kovra::Fd;

// A second descriptor of the same open file: close-on-exec, numbered 3 or above.
Result<Fd> duplicate(const Fd& fd);

// A failure of the operating system, kept with its errno so callers can tell its kind.
Error system_error(int error_number);

// The errno of a system failure, or 0 for any other failure.
using kovra::fd::error_number;

// Opens `path` (relative, bytes) beneath `dir`. Every component is resolved by the kernel without
// leaving `dir`: `..` above it, an absolute link or a link pointing outside fails with EACCES, as
// does a magic link of /proc. `flags` are open(2) flags; O_CLOEXEC is always added.
Result<Fd> open_beneath(int dir, std::string_view path, int flags, mode_t mode = 0);

// Opens a directory beneath `dir` read-only.
Result<Fd> open_directory_beneath(int dir, std::string_view path);

// The base layer's descriptor helpers, their failures worded as this tool's file system errors.
inline Result<struct stat> status(int fd) { return kovra::fd::status(fd, system_error); }

// The status of one name in a directory, links not followed.
inline Result<struct stat> status_at(int dir, std::string_view name) {
  return kovra::fd::status_at(dir, name, system_error);
}

using EntryType = kovra::fd::EntryType;
using DirectoryEntry = kovra::fd::DirectoryEntry;

// Every entry of an open directory except "." and "..", unsorted (see kovra::fd::list_directory).
inline Result<std::vector<DirectoryEntry>> read_directory(int dir) {
  return kovra::fd::list_directory(dir, system_error);
}

inline Result<void> write_all(int fd, std::string_view bytes) { return kovra::fd::write_all(fd, bytes, system_error); }

inline Result<std::string> read_up_to(int fd, std::size_t max) { return kovra::fd::read_up_to(fd, max, system_error); }

}  // namespace kovra::tools_files
