#pragma once
// The components of a path text, read as bytes: "/bin/", "//bin" and "/./bin" name the same
// folder as "/bin". Empty components and "." are left out; ".." is kept, since only the file
// system can say where it leads.

#include <cstddef>
#include <string_view>
#include <vector>

namespace kovra::path_text {

inline std::vector<std::string_view> components(std::string_view path) {
  std::vector<std::string_view> out;
  std::size_t at = 0;
  while (at <= path.size()) {
    std::size_t end = path.find('/', at);
    if (end == std::string_view::npos) end = path.size();
    const std::string_view part = path.substr(at, end - at);
    if (!part.empty() && part != ".") out.push_back(part);
    at = end + 1;
  }
  return out;
}

}  // namespace kovra::path_text
