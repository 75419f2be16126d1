#pragma once
// Finding a program by its bare name: the one rule every part of the system follows. The folders
// of PATH are searched in their order, then the system's own folders. An empty or relative PATH
// entry names whatever the working folder happens to be, so it is skipped: a program planted
// there is never found. The path found is absolute and is the path that is run, so no later
// change of working folder can put another program in its place. Nothing is run while searching.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kovra::programs {

// Searched after PATH: where Debian keeps the programs of the system.
const std::vector<std::string>& system_folders();

// The first regular file named `name` (links followed) that this process may execute, in the
// absolute entries of `path_list` (the value of PATH; none when it is unset), then in `folders`.
// None for a name that is empty, "." or "..", or that holds a slash or a NUL byte: such a name is
// a path, not a program to look up.
std::optional<std::filesystem::path> find_program(std::string_view name, std::optional<std::string_view> path_list,
                                                  const std::vector<std::string>& folders = system_folders());

// The same over this process's own PATH.
std::optional<std::filesystem::path> find_program(std::string_view name);

}  // namespace kovra::programs
