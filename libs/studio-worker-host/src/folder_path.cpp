/*
 * Judges a path by its root and first component, then by its parts.
 */
#include "folder_path.hpp"

#include "kovra/base/path_components.hpp"

namespace kovra::studio_worker_host {

bool is_inside_path(std::string_view path) {
  if (path.empty()) return true;
  if (path.front() == '/') return false;
  // Without a slash the whole path is the first component: `.` and `./a` fail, `a/./b` passes.
  const std::string_view first = path.substr(0, path.find('/'));
  if (first == ".") return false;
  for (const std::string_view part : path_text::components(path)) {
    if (part == "..") return false;
  }
  return true;
}

}  // namespace kovra::studio_worker_host
