#pragma once
// The entries of a recursive tree listing ("ls-tree -r -z --full-tree"): regular and executable
// files, symbolic links and submodules. Paths stay bytes as git printed them.

#include <string>
#include <string_view>
#include <vector>

#include "kovra/base/result.hpp"

namespace kovra::git {

inline constexpr std::string_view kTreeInvalid = "git_tree_invalid";

enum class EntryKind { File, Executable, Link, Submodule };

struct TreeEntry {
  std::string path;    // bytes, relative, not checked for UTF-8
  std::string object;  // 40 or 64 hex digits as printed
  EntryKind kind = EntryKind::File;

  bool operator==(const TreeEntry&) const = default;
};

// Whether `text` is an object id: 40 or 64 digits of 0-9, a-f, A-F.
bool object_id(std::string_view text);

// The listing's entries in its order; any record that does not read fails the whole call.
Result<std::vector<TreeEntry>> parse_tree(std::string_view output);

}  // namespace kovra::git
