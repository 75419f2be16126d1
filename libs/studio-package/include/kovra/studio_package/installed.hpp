#pragma once
// Re-proving one file of an installed package folder before it is trusted again (a core's
// program before it starts): the folder's integrity record must still be the one installed, and
// the file must still have the digest that record lists. Also the record a store-backup restore
// takes its migration files and digests from.

#include <filesystem>
#include <string_view>

#include "kovra/base/result.hpp"
#include "kovra/studio_contract/integrity.hpp"

namespace kovra::studio_package {

// Fails with studio_package_damaged (or the integrity parser's error). Only `relative` and
// integrity.json are read.
Result<void> verify_installed_file(const std::filesystem::path& package_folder, std::string_view expected_digest,
                                   std::string_view relative);

// The folder's integrity record for a store-backup restore: a read failure is the system error,
// a record that does not parse the parser's error. The restore checks the store's files against
// it, so the record is not held to the install's digest here.
Result<studio_contract::StudioIntegrity> installed_integrity(const std::filesystem::path& package_folder);

}  // namespace kovra::studio_package
