/*
 * Finds an executable by its bare name and returns the first match, or nothing. The folders of a
 * PATH-style list are tried in order before the fixed folders, and every candidate passes the same
 * checks. The one-argument form reads the list from the environment.
 */
#include "kovra/base/programs.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>

namespace kovra::programs {
namespace {

// A slash would let the name lead out of the folder searched, and a zero byte would end the path
// early in the system calls.
bool is_bare_name(std::string_view name) {
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string_view::npos &&
         name.find('\0') == std::string_view::npos;
}

std::optional<std::filesystem::path> in_folder(std::string_view folder, std::string_view name) {
  // Empty and relative entries are skipped, so the result does not depend on the working
  // directory.
  if (folder.empty() || folder.front() != '/' || folder.find('\0') != std::string_view::npos) return std::nullopt;
  std::filesystem::path candidate = std::filesystem::path(folder) / name;
  struct stat st {};
  // Directories often carry the execute bit too, so that check alone would accept them.
  if (::stat(candidate.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  // The effective ids decide, as they do when the program is started.
  if (::faccessat(AT_FDCWD, candidate.c_str(), X_OK, AT_EACCESS) != 0) return std::nullopt;
  return candidate;
}

}  // namespace

const std::vector<std::string>& system_folders() {
  static const std::vector<std::string> folders = {"/usr/local/bin", "/usr/bin", "/bin"};
  return folders;
}

std::optional<std::filesystem::path> find_program(std::string_view name, std::optional<std::string_view> path_list,
                                                  const std::vector<std::string>& folders) {
  if (!is_bare_name(name)) return std::nullopt;
  if (path_list) {
    std::string_view rest = *path_list;
    for (;;) {
      const auto colon = rest.find(':');
      if (auto found = in_folder(rest.substr(0, colon), name)) return found;
      if (colon == std::string_view::npos) break;
      rest.remove_prefix(colon + 1);
    }
  }
  for (const auto& folder : folders) {
    if (auto found = in_folder(folder, name)) return found;
  }
  return std::nullopt;
}

std::optional<std::filesystem::path> find_program(std::string_view name) {
  const char* path = std::getenv("PATH");
  return find_program(name, path == nullptr ? std::nullopt : std::optional<std::string_view>(path));
}

}  // namespace kovra::programs
