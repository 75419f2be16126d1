#pragma once
// The folder handles skill folders are read and written through. Every entry below a folder is
// reached from that folder's open descriptor, one name at a time, so no path can lead out of the
// tree; symbolic links are never followed except where a query may follow one that stays beneath
// its folder.

#include <sys/stat.h>

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "kovra/base/fd.hpp"
#include "kovra/base/result.hpp"

namespace kovra::agent_skills::handles {

// Reads, writes, status and listings are the base layer's (kovra/base/fd.hpp), whose failures read
// "<strerror> (os error N)" with the errno kept in the params.
using Fd = ::kovra::Fd;

// The status of the relative `path` below `dir`, following links only while they stay beneath
// `dir`; a link with an absolute target or one climbing above `dir` fails like a dangling one.
Result<struct stat> status_beneath(int dir, std::string_view path);

// Opens the folder `name` in `dir`; a symbolic link there fails.
Result<Fd> open_directory(int dir, std::string_view name);
// Opens a folder by path, a final symbolic link refused.
Result<Fd> open_directory(const std::string& path);
// Opens the regular file `name` in `dir` for reading, without following a link and without waiting
// on a pipe or device.
Result<Fd> open_for_reading(int dir, std::string_view name);

// Creates the folder `name` in `dir` (mode 0777 less the creation mask).
Result<void> make_directory(int dir, std::string_view name);

// Removes the folder `name` in `dir` with everything in it, never following a link inside.
Result<void> remove_tree(int dir, std::string_view name);

}  // namespace kovra::agent_skills::handles
