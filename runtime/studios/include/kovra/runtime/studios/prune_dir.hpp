#pragma once
// Pruning a folder of files down to a keep list (the kept releases of an install).

#include <filesystem>
#include <span>
#include <string>

namespace kovra::runtime::studios {

// Removes every file of `dir` whose name, less a ".qxstudio" ending, is not one of `keep` (names
// that are not UTF-8 compare in their U+FFFD form). Sub-folders stay; nothing here fails: a folder
// that cannot be listed is left as it is, and an entry that cannot be removed stays.
void prune_dir_except(const std::filesystem::path& dir, std::span<const std::string> keep);

}  // namespace kovra::runtime::studios
