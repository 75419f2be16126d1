#pragma once
// Re-proving one file of an installed package folder before it is trusted again (a core's
// program before it starts): the folder's integrity record must still be the one installed, and
// the file must still have the digest that record lists.

#include <filesystem>
#include <string_view>

#include "kovra/base/result.hpp"

namespace kovra::studio_package {

// Fails with studio_package_damaged (or the integrity parser's error). Only `relative` and
// integrity.json are read.
Result<void> verify_installed_file(const std::filesystem::path& package_folder, std::string_view expected_digest,
                                   std::string_view relative);

}  // namespace kovra::studio_package
