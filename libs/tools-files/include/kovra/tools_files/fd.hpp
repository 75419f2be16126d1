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

// The errno of a system failure made by system_error, or 0 for any other failure.
int error_number(const Error& error);

// Opens `path` (relative, bytes) beneath `dir`. Every component is resolved by the kernel without
// leaving `dir`: `..` above it, an absolute link or a link pointing outside fails with EACCES, as
// does a magic link of /proc. `flags` are open(2) flags; O_CLOEXEC is always added.
Result<Fd> open_beneath(int dir, std::string_view path, int flags, mode_t mode = 0);

// Opens a directory beneath `dir` read-only.
Result<Fd> open_directory_beneath(int dir, std::string_view path);

Result<struct stat> status(int fd);

// The status of one name in a directory, links not followed; nothing when it cannot be read.
Result<struct stat> status_at(int dir, std::string_view name);

enum class EntryType { file, directory, symlink, other };

struct DirectoryEntry {
  std::string name;  // bytes as stored
  EntryType type = EntryType::other;
};

// Every entry of an open directory except "." and "..", unsorted. Entries whose type the file
// system does not report are asked for with fstatat (links not followed). The descriptor is read
// through a duplicate, so `dir` stays usable.
Result<std::vector<DirectoryEntry>> read_directory(int dir);

// Writes all bytes, retrying short writes and interruptions.
Result<void> write_all(int fd, std::string_view bytes);

// Reads until end of file or until `max` bytes were read.
Result<std::string> read_up_to(int fd, std::size_t max);

}  // namespace kovra::tools_files
