// The package path rule.

#include "kovra/studio_contract/package_paths.hpp"

namespace kovra::studio_contract {
namespace {

bool segment_char(char c, bool first) {
  const bool alnum = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
  // A dot may not come first, which rules out the segments . and .. as well as names such as .git.
  return alnum || c == '-' || c == '@' || c == '_' || (!first && c == '.');
}

bool valid_segment(std::string_view segment) {
  if (segment.empty() || segment.size() > 128) return false;
  for (std::size_t i = 0; i < segment.size(); ++i) {
    if (!segment_char(segment[i], i == 0)) return false;
  }
  return true;
}

}  // namespace

bool is_valid_relative_path(std::string_view path) {
  if (path.size() > 1024) return false;
  std::size_t segments = 0;
  for (;;) {
    const auto slash = path.find('/');
    // An empty path, a leading or trailing slash and a double slash each produce an empty segment,
    // which valid_segment refuses. The counter rises only for valid segments, and the seventeenth
    // fails.
    if (!valid_segment(path.substr(0, slash)) || ++segments > 16) return false;
    if (slash == std::string_view::npos) return true;
    // Drops the checked segment and its slash; after a trailing slash the next pass sees an empty
    // rest and fails.
    path.remove_prefix(slash + 1);
  }
}

}  // namespace kovra::studio_contract
