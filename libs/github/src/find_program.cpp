// Finding `gh` and `git` on this machine.

#include <sys/stat.h>

#include "kovra/github/programs.hpp"

namespace kovra::github::account {
namespace {

std::optional<std::filesystem::path> in_folder(std::string_view folder, std::string_view name) {
  if (folder.empty() || folder.front() != '/') return std::nullopt;
  std::filesystem::path candidate = std::filesystem::path(folder) / name;
  struct stat st {};
  if (::stat(candidate.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  return candidate;
}

}  // namespace

std::optional<std::filesystem::path> find_program(const ProgramSearch& search, std::string_view name) {
  const auto path = search.path ? search.path() : std::nullopt;
  if (path) {
    std::string_view rest = *path;
    for (;;) {
      const auto colon = rest.find(':');
      if (auto found = in_folder(rest.substr(0, colon), name)) return found;
      if (colon == std::string_view::npos) break;
      rest.remove_prefix(colon + 1);
    }
  }
  for (const auto& folder : search.fallback) {
    if (auto found = in_folder(folder, name)) return found;
  }
  return std::nullopt;
}

}  // namespace kovra::github::account
