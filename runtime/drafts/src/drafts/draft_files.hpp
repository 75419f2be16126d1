#pragma once
// Whole-file reads and writes of a draft's files, by path: the project folder is the person's, so
// what is there is taken as it is.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "kovra/base/result.hpp"

namespace kovra::runtime::drafts {

// Creates or replaces the file with `bytes`.
Result<void> write_whole_file(const std::filesystem::path& path, std::string_view bytes);

// The file's first `max` bytes and one more (so a caller sees it is too long); none when it cannot
// be opened or read.
std::optional<std::string> read_file_up_to(const std::filesystem::path& path, std::size_t max);

}  // namespace kovra::runtime::drafts
