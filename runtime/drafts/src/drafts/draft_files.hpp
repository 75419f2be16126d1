#pragma once
// The file writes of a draft's folder. The folder is also the workspace of the agent's runs, whose
// commands may leave links in it; every path below the folder is therefore opened beneath the
// folder's descriptor by the kernel, a final link is refused, and a file is created afresh where
// replacing one in place could write through a link or a second name of another file.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "kovra/base/result.hpp"

namespace kovra::runtime::drafts {

// Writes `bytes` as `relative` (a path of plain components) beneath `folder`, making the folders
// on the way (0777 less the file-creation mask); a file there is replaced.
Result<void> write_beneath(const std::filesystem::path& folder, std::string_view relative, std::string_view bytes);

// Writes `bytes` into a new file `partial` beneath `folder` (anything by that name goes first) and
// renames it over `target` in the same folder. A failed rename leaves the partial file behind.
Result<void> write_and_rename(const std::filesystem::path& folder, std::string_view partial, std::string_view target,
                              std::string_view bytes);

// The file's first `max` bytes and one more (so a caller sees it is too long); none when it cannot
// be opened or read.
std::optional<std::string> read_file_up_to(const std::filesystem::path& path, std::size_t max);

}  // namespace kovra::runtime::drafts
